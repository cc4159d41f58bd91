// The stored OAuth client state of one upstream server URL: the client id,
// the latest token response, the granted scopes, when the token arrived, who
// issued it, and a confidential client's secret and token endpoint method.
// The JSON form is the stored format: read leniently, written exactly.
#pragma once

#include "core/result.hpp"
#include "mcp/auth/credentials.hpp"

#include <string>
#include <string_view>

namespace qm::gateway {

// The record is the OAuth client's own; the gateway stores it whole.
using OAuthTokenResponse = mcp::auth::TokenResponse;
using OAuthCredentials = mcp::auth::StoredCredentials;

// {"client_id":..,"token_response":{..}|null,"granted_scopes":[..],
//  "token_received_at":N|null,"issuer":..|null[,"client_secret":..]
//  [,"token_endpoint_auth_method":..]}; the token response without its absent
// optional members, "scope" as one space-joined string; the last two only
// when present, so that a public client's record is what older builds wrote
// (and read: they skip members they do not know).
void serialize_oauth_credentials(const OAuthCredentials& credentials, std::string& out);

// Members in any order; client_id required; token_response, token_received_at
// and issuer may be absent or null, granted_scopes absent; unknown members
// dropped; a member given twice is a fault.
Expected<OAuthCredentials, std::string> deserialize_oauth_credentials(std::string_view json_text);

}  // namespace qm::gateway
