// The OAuth client's credential store over the gateway's storage: the
// credentials of one server URL, kept protected under the URL's hash, with
// the URL's shared refresh lock.
#pragma once

#include "gateway/db/oauth_credentials_repository.hpp"
#include "mcp/auth/credential_store.hpp"

#include <memory>
#include <string>

namespace qm::gateway {

class DbCredentialStore final : public mcp::auth::CredentialStore {
 public:
  DbCredentialStore(std::string url, std::shared_ptr<OAuthCredentialsRepository> db,
                    std::shared_ptr<async::Mutex> refresh_lock);

  // Storage failures become CredentialStore errors carrying the display text
  // of the storage's error ("Database: Query execution error: ...").
  async::Task<Expected<std::optional<mcp::auth::StoredCredentials>, mcp::auth::AuthError>> load_credentials() override;
  async::Task<Expected<void, mcp::auth::AuthError>> save_credentials(mcp::auth::StoredCredentials credentials) override;
  async::Task<Expected<void, mcp::auth::AuthError>> clear_credentials() override;
  async::Task<std::unique_ptr<mcp::auth::CredentialLock>> lock_credentials() override;

  const std::string& url() const { return url_; }
  const std::string& url_hash() const { return url_hash_; }

 private:
  std::string url_;
  std::string url_hash_;
  std::shared_ptr<OAuthCredentialsRepository> db_;
  std::shared_ptr<async::Mutex> refresh_lock_;
};

}  // namespace qm::gateway
