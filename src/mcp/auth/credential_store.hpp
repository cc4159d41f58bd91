// Where an authorization manager keeps the credentials of its server. The
// manager never keeps them anywhere else: every load, save and removal goes
// through its store, and so does the lock that serialises token refreshes.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "mcp/auth/credentials.hpp"
#include "mcp/auth/error.hpp"

#include <memory>
#include <optional>

namespace qm::async {
class Mutex;
}

namespace qm::mcp::auth {

// Held while a refresh runs; dropping it lets the next refresh go.
class CredentialLock {
 public:
  virtual ~CredentialLock() = default;
};

// Failures are CredentialStore errors whose detail says why.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Nothing when no credentials are stored.
  virtual async::Task<Expected<std::optional<StoredCredentials>, AuthError>> load_credentials() = 0;
  // Replaces what was stored.
  virtual async::Task<Expected<void, AuthError>> save_credentials(StoredCredentials credentials) = 0;
  // Succeeds also when nothing was stored.
  virtual async::Task<Expected<void, AuthError>> clear_credentials() = 0;
  // Waits until no other holder of this store's lock (or of a lock the store
  // shares with others) is left.
  virtual async::Task<std::unique_ptr<CredentialLock>> lock_credentials() = 0;
};

// Waits for `mutex` and returns the lock, which keeps its own share of the
// mutex: a store's lock_credentials() over a mutex shared by several stores.
async::Task<std::unique_ptr<CredentialLock>> lock_shared_mutex(std::shared_ptr<async::Mutex> mutex);

// Keeps the credentials in memory, with a lock of its own: a manager's store
// until another is set.
std::shared_ptr<CredentialStore> make_memory_credential_store();

}  // namespace qm::mcp::auth
