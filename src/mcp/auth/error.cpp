/*
 * Builds the texts of the OAuth client's failures: the kind picks the sentence and the stored
 * detail completes it. An issuer mismatch is the one kind with two values, so it has its own
 * factory that fills the second field.
 */
#include "mcp/auth/error.hpp"

#include <fmt/format.h>

namespace qm::mcp::auth {

// The expected issuer takes the place of the detail: for "A" and "B" the text ends in "expected A,
// received B", and detail() returns "A".
AuthError AuthError::issuer_mismatch(std::string expected, std::string received) {
  AuthError out(Kind::IssuerMismatch, std::move(expected));
  out.received_ = std::move(received);
  return out;
}

std::string AuthError::to_string() const {
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // without a text.
  switch (kind_) {
    case Kind::AuthorizationRequired: return "OAuth authorization required";
    case Kind::AuthorizationFailed: return "OAuth authorization failed: " + detail_;
    case Kind::TokenExchangeFailed: return "OAuth token exchange failed: " + detail_;
    case Kind::TokenRefreshFailed: return "OAuth token refresh failed: " + detail_;
    case Kind::RefreshTokenRejected: return "OAuth refresh token was rejected: " + detail_;
    case Kind::CredentialStore: return "OAuth credential store failed: " + detail_;
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::OAuthError: return "OAuth error: " + detail_;
    case Kind::Metadata: return "Metadata error: " + detail_;
    // A detail passed with this kind is not shown, as with the other fixed texts.
    case Kind::PkceUnsupported:
      return "Authorization server does not support the required PKCE code challenge method (S256)";
    case Kind::UrlParse: return "URL parse error: " + detail_;
    case Kind::NoAuthorizationSupport: return "No authorization support detected";
    case Kind::Internal: return "Internal error: " + detail_;
    case Kind::InvalidTokenType: return "Invalid token type: " + detail_;
    case Kind::TokenExpired: return "Token expired";
    case Kind::InvalidScope: return "Invalid scope: " + detail_;
    case Kind::RegistrationFailed: return "Registration failed: " + detail_;
    case Kind::InsufficientScope: return "Insufficient scope: " + detail_;
    case Kind::IssuerMismatch:
      return fmt::format("Authorization server issuer mismatch: expected {}, received {}", detail_, received_);
    case Kind::IssuerMissing: return "Authorization server response missing required issuer: expected " + detail_;
    case Kind::ClientCredentials: return "Client credentials error: " + detail_;
  }
  // Reached only if the kind holds a value outside the enumeration; each listed kind has returned
  // by then.
  return "OAuth error: " + detail_;
}

}  // namespace qm::mcp::auth
