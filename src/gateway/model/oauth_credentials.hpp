// The stored OAuth client state of one upstream server URL: the client id,
// the latest token response, the granted scopes, when the token arrived and
// who issued it. The JSON form is the stored format: read leniently, written
// exactly.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway {

// An OAuth 2.0 access token response as the authorization server sent it.
struct OAuthTokenResponse {
  std::string access_token;
  std::string token_type;                   // lower case: "bearer", "mac" or another type's own text
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scope;
  json::Object extra;  // every other member, as received

  friend bool operator==(const OAuthTokenResponse&, const OAuthTokenResponse&) = default;
};

struct OAuthCredentials {
  std::string client_id;
  std::optional<OAuthTokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // seconds since the Unix epoch
  std::optional<std::string> issuer;

  friend bool operator==(const OAuthCredentials&, const OAuthCredentials&) = default;
};

// {"client_id":..,"token_response":{..}|null,"granted_scopes":[..],
//  "token_received_at":N|null,"issuer":..|null}; the token response without
// its absent optional members, "scope" as one space-joined string.
void serialize_oauth_credentials(const OAuthCredentials& credentials, std::string& out);

// Members in any order; client_id required; token_response, token_received_at
// and issuer may be absent or null, granted_scopes absent; unknown members
// dropped; a member given twice is a fault.
Expected<OAuthCredentials, std::string> deserialize_oauth_credentials(std::string_view json_text);

// access_token and token_type required (the type lower-cased); expires_in,
// refresh_token and scope (split at every space) may be absent or null;
// every other member is kept in `extra`.
Expected<OAuthTokenResponse, std::string> oauth_token_response_from_json(const json::Value& value);

}  // namespace qm::gateway
