/*
 * Grants a lock shared by readers or held by one writer, with its state and waiting queue in a
 * Core guarded by one mutex. read() and write() keep a LockRequest in their own frame and await
 * Core::acquire, while the try_ forms test once and give up. Releases and cancellations both run
 * grant(), which passes the lock on from the head of the queue.
 */
#include "core/async/rwlock.hpp"

#include "core/async/detail/wait.hpp"

namespace qm::async {

namespace {

// A guard set here but never moved out releases the lock when the request is destroyed.
struct LockRequest : detail::Waiter {
  explicit LockRequest(bool write) : write(write) {}
  const bool write;
  RwLock::ReadGuard read_guard;  // set when granted
  RwLock::WriteGuard write_guard;
};

}  // namespace

struct RwLock::Core : detail::WaitCore {
  RwLock* owner = nullptr;
  std::size_t readers = 0;  // holding the lock
  bool writer = false;      // holding the lock
  detail::WaitQueue queue;  // read and write requests in arrival order

  bool fits(const LockRequest& request) const { return !writer && (!request.write || readers == 0); }

  // Hands the lock to `request`, which fits.
  void take(LockRequest& request) {
    if (request.write) {
      writer = true;
      request.write_guard = WriteGuard(owner);
    } else {
      ++readers;
      request.read_guard = ReadGuard(owner);
    }
  }

  // Takes the lock when nobody queues ahead and it fits; under `mutex`.
  bool try_take(LockRequest& request) {
    if (!queue.empty() || !fits(request)) return false;
    take(request);
    return true;
  }

  // Grants from the head of the queue for as long as its requests fit.
  void grant(detail::Wakeups& wakeups) {
    // With a writer gone and read, read, write, read queued, the two reads raise readers to 2 and
    // the write ends the loop, so the last read waits.
    while (!queue.empty()) {
      auto& next = static_cast<LockRequest&>(*queue.front());
      if (!fits(next)) return;
      take(next);
      wakeups.grant(next);
    }
  }

  void after_cancel(detail::Wakeups& wakeups) override { grant(wakeups); }

  // Holds its own reference to the core, so mutex and queue outlast an RwLock destroyed during the
  // wait.
  static Task<void> acquire(std::shared_ptr<Core> core, LockRequest* request) {
    {
      std::lock_guard lock(core->mutex);
      if (core->try_take(*request)) co_return;
    }
    auto enqueue = [&](detail::Wakeups&) {
      // The mutex was let go after the first attempt, so the lock may have come free since;
      // queueing without a second try could leave the request with no release to wake it.
      if (core->try_take(*request)) return false;
      core->queue.push_back(*request);
      return true;
    };
    co_await detail::wait(core, request, enqueue);
  }
};

RwLock::RwLock() : core_(std::make_shared<Core>()) { core_->owner = this; }

RwLock::~RwLock() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  wakeups.abort_all(core_->queue);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  LockRequest request(false);
  std::lock_guard lock(core_->mutex);
  if (!core_->try_take(request)) return std::nullopt;
  return std::move(request.read_guard);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  LockRequest request(true);
  std::lock_guard lock(core_->mutex);
  if (!core_->try_take(request)) return std::nullopt;
  return std::move(request.write_guard);
}

Task<RwLock::ReadGuard> RwLock::read() {
  LockRequest request(false);
  co_await Core::acquire(core_, &request);
  co_return std::move(request.read_guard);
}

Task<RwLock::WriteGuard> RwLock::write() {
  LockRequest request(true);
  co_await Core::acquire(core_, &request);
  co_return std::move(request.write_guard);
}

void RwLock::release_read() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  --core_->readers;
  core_->grant(wakeups);
}

void RwLock::release_write() {
  detail::Wakeups wakeups;
  std::lock_guard lock(core_->mutex);
  core_->writer = false;
  core_->grant(wakeups);
}

}  // namespace qm::async
