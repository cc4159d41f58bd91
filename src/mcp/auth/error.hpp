// Failures of the OAuth client, as values. Each kind has a fixed text with
// one placeholder for the detail; no text ever holds a token, a code, a PKCE
// verifier, a state value or a callback URL.
#pragma once

#include <string>

namespace qm::mcp::auth {

class AuthError {
 public:
  enum class Kind {
    AuthorizationRequired,  // no usable access token: a new authorization is needed
    AuthorizationFailed,
    TokenExchangeFailed,
    TokenRefreshFailed,
    RefreshTokenRejected,  // the authorization server refused the refresh token
    CredentialStore,
    Http,
    OAuthError,  // an error response of the authorization server
    Metadata,
    PkceUnsupported,
    UrlParse,
    NoAuthorizationSupport,
    Internal,
    InvalidTokenType,
    TokenExpired,
    InvalidScope,
    RegistrationFailed,
    InsufficientScope,
    IssuerMismatch,
    IssuerMissing,
    ClientCredentials,
  };

  explicit AuthError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static AuthError issuer_mismatch(std::string expected, std::string received);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "OAuth authorization required", "OAuth token exchange failed: {detail}", ...
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
  std::string received_;  // IssuerMismatch: the issuer that came instead
};

}  // namespace qm::mcp::auth
