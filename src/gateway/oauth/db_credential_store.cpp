#include "gateway/oauth/db_credential_store.hpp"

#include "core/async/mutex.hpp"
#include "gateway/db/url_hash.hpp"

namespace qm::gateway {

using mcp::auth::AuthError;

namespace {

AuthError store_failure(const GatewayError& error) {
  return AuthError(AuthError::Kind::CredentialStore, gateway_error_display(error));
}

}  // namespace

DbCredentialStore::DbCredentialStore(std::string url, std::shared_ptr<OAuthCredentialsRepository> db,
                                     std::shared_ptr<async::Mutex> refresh_lock)
    : url_(std::move(url)), url_hash_(gateway::url_hash(url_)), db_(std::move(db)), refresh_lock_(std::move(refresh_lock)) {}

async::Task<Expected<std::optional<mcp::auth::StoredCredentials>, AuthError>> DbCredentialStore::load_credentials() {
  auto loaded = co_await db_->load_oauth_credentials(url_hash_);
  if (!loaded) co_return unexpected(store_failure(loaded.error()));
  co_return std::move(*loaded);
}

async::Task<Expected<void, AuthError>> DbCredentialStore::save_credentials(mcp::auth::StoredCredentials credentials) {
  auto saved = co_await db_->save_oauth_credentials(url_, std::move(credentials));
  if (!saved) co_return unexpected(store_failure(saved.error()));
  co_return Expected<void, AuthError>();
}

async::Task<Expected<void, AuthError>> DbCredentialStore::clear_credentials() {
  auto deleted = co_await db_->delete_oauth_credentials(url_hash_);
  if (!deleted) co_return unexpected(store_failure(deleted.error()));
  co_return Expected<void, AuthError>();
}

async::Task<std::unique_ptr<mcp::auth::CredentialLock>> DbCredentialStore::lock_credentials() {
  return mcp::auth::lock_shared_mutex(refresh_lock_);
}

}  // namespace qm::gateway
