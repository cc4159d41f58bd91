// What the OAuth client keeps of one server: the client id it was given, the
// latest token response, the granted scopes, when the token arrived, which
// authorization server issued it, and for a confidential client its secret
// and token endpoint method. A credential store keeps the record whole.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::mcp::auth {

// An access token response (RFC 6749 section 5.1) as the server sent it.
struct TokenResponse {
  std::string access_token;
  std::string token_type;                   // lower case: "bearer", "mac" or another type's own text
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scope;
  json::Object extra;  // every other member, as received

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct StoredCredentials {
  std::string client_id;
  std::optional<TokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // seconds since the Unix epoch
  std::optional<std::string> issuer;
  // As the registration gave them; absent for a public client and in records
  // of builds that kept no secret (their clients are public ones).
  std::optional<std::string> client_secret;
  std::optional<std::string> token_endpoint_auth_method;

  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// An object with "access_token" and "token_type" (texts; the type is
// lower-cased); "expires_in" (a non-negative integer), "refresh_token" and
// "scope" (split at every blank) may be absent or null; every other member
// goes to `extra`. Faults in the JSON reader's wording, naming no value.
Expected<TokenResponse, std::string> token_response_from_json(const json::Value& value);

}  // namespace qm::mcp::auth
