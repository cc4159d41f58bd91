/*
 * Keeps credentials in memory and hands out the refresh lock as an object that releases on
 * destruction. Two mutexes split the work: one guards the stored value for a single access, the
 * other is held by the caller across a whole refresh. Loading and saving don't take the refresh
 * lock, so its holder can call them without deadlock.
 */
#include "mcp/auth/credential_store.hpp"

#include "core/async/mutex.hpp"

#include <mutex>

namespace qm::mcp::auth {

namespace {

class MutexLock final : public CredentialLock {
 public:
  MutexLock(std::shared_ptr<async::Mutex> mutex, async::Mutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<async::Mutex> mutex_;  // outlives the guard (members go in reverse order)
  async::Mutex::Guard guard_;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  async::Task<Expected<std::optional<StoredCredentials>, AuthError>> load_credentials() override {
    // Nothing is awaited while this thread lock is held, so it is released on the thread that took
    // it.
    std::lock_guard lock(mutex_);
    co_return credentials_;
  }

  async::Task<Expected<void, AuthError>> save_credentials(StoredCredentials credentials) override {
    std::lock_guard lock(mutex_);
    credentials_ = std::move(credentials);
    co_return Expected<void, AuthError>();
  }

  async::Task<Expected<void, AuthError>> clear_credentials() override {
    std::lock_guard lock(mutex_);
    credentials_.reset();
    co_return Expected<void, AuthError>();
  }

  async::Task<std::unique_ptr<CredentialLock>> lock_credentials() override { return lock_shared_mutex(refresh_); }

 private:
  std::mutex mutex_;
  std::optional<StoredCredentials> credentials_;
  std::shared_ptr<async::Mutex> refresh_ = std::make_shared<async::Mutex>();
};

}  // namespace

async::Task<std::unique_ptr<CredentialLock>> lock_shared_mutex(std::shared_ptr<async::Mutex> mutex) {
  // The parameter's share keeps the mutex alive during the wait, even if the store goes away.
  auto guard = co_await mutex->lock();
  co_return std::make_unique<MutexLock>(std::move(mutex), std::move(guard));
}

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryCredentialStore>(); }

}  // namespace qm::mcp::auth
