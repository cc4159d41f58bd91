// The authorization manager of one protected MCP server: its authorization
// metadata, its credentials (always through its credential store) and its
// access token, refreshed when fewer than 30 seconds of it are left.
//
// A manager is shared: by the authorization that obtains its credentials and
// then by every authorizing HTTP client built on it. All of its operations
// may run from several tasks at once.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "mcp/auth/client_authentication.hpp"
#include "mcp/auth/credential_store.hpp"
#include "mcp/auth/credentials.hpp"
#include "mcp/auth/error.hpp"
#include "mcp/auth/metadata.hpp"
#include "mcp/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::mcp::auth {

struct ManagerOptions {
  // Total time of each metadata, registration and token request.
  std::chrono::milliseconds request_timeout{30000};
  // Settings of the manager's own HTTP client (one that verifies TLS always).
  HttpClientOptions http;
  // Seconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> clock;
};

// What an authorization in the browser asks for.
struct AuthorizationRequest {
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string client_name;
  std::optional<std::string> application_type;
  // The challenge of the refused request, for metadata discovery.
  std::optional<std::string> www_authenticate;
};

// One authorization waiting for its callback. The values stay inside the
// library: none of them is ever logged or shown.
struct PendingAuthorization {
  std::string authorization_url;
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  OAuthClient client;
  std::vector<std::string> scopes;
};

// A token request must refresh when both the lifetime and the time of receipt
// are known and fewer than `margin` seconds are left (each difference floored
// at zero).
bool token_needs_refresh(const StoredCredentials& credentials, std::uint64_t now,
                         std::uint64_t margin_seconds = 30);

class AuthorizationManager {
 public:
  // Fails with UrlParse for a URL that is not absolute http(s).
  static Expected<std::shared_ptr<AuthorizationManager>, AuthError> create(async::Executor executor,
                                                                          std::string server_url,
                                                                          ManagerOptions options = {});
  AuthorizationManager(const AuthorizationManager&) = delete;
  AuthorizationManager& operator=(const AuthorizationManager&) = delete;

  const std::string& server_url() const { return server_url_; }

  // The store starts as one in memory.
  void set_credential_store(std::shared_ptr<CredentialStore> store);
  std::shared_ptr<CredentialStore> credential_store() const;

  // Discovers the metadata (from the challenge, when given) without keeping it.
  async::Task<Expected<AuthorizationMetadata, AuthError>> discover_metadata(std::optional<std::string> www_authenticate);
  void set_metadata(AuthorizationMetadata metadata);
  std::optional<AuthorizationMetadata> metadata() const;

  // Loads the stored credentials; true when they hold a token. Credentials of
  // another issuer than the known metadata's are not used: their tokens are
  // dropped (the client id kept when it is a URL) or the store is cleared.
  async::Task<Expected<bool, AuthError>> initialize_from_store();

  // The stored access token, refreshed first when it is about to expire (under
  // the store's lock, which is taken before the credentials are read again).
  // AuthorizationRequired when there is no token or it cannot be refreshed
  // for want of a refresh token.
  async::Task<Expected<std::string, AuthError>> get_access_token();

  // The two halves of an authorization in the browser (see AuthorizationSession).
  // begin: metadata when unknown, S256 support, a client (registering one
  // when none is known), PKCE, state and the authorization URL.
  async::Task<Expected<PendingAuthorization, AuthError>> begin_authorization(AuthorizationRequest request);
  // complete: the callback's state and issuer checked, the code exchanged
  // (the client authenticated as its registration says), the credentials saved.
  async::Task<Expected<void, AuthError>> complete_authorization(PendingAuthorization pending, std::string callback_url);

 private:
  AuthorizationManager(std::string server_url, std::shared_ptr<HttpClient> http, ManagerOptions options);

  async::Task<Expected<AuthorizationMetadata, AuthError>> ensure_metadata(std::optional<std::string> www_authenticate);
  async::Task<Expected<StoredCredentials, AuthError>> refresh(StoredCredentials credentials);
  std::uint64_t now() const;

  const std::string server_url_;
  const std::shared_ptr<HttpClient> http_;
  const ManagerOptions options_;
  async::Mutex discovery_;  // one metadata discovery at a time

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<CredentialStore> store_;
  std::optional<AuthorizationMetadata> metadata_;
  std::optional<OAuthClient> client_;         // from the store or a registration
  std::optional<std::string> client_issuer_;  // the issuer that client belongs to, when known
};

}  // namespace qm::mcp::auth
