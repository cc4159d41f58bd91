// How an OAuth client proves who it is at the token endpoint (RFC 6749
// section 2.3): "client_secret_basic" (HTTP Basic), "client_secret_post"
// (the id and the secret in the form) or "none" (a public client names its
// id only). A client's secret is never logged, shown or put into an error text.
#pragma once

#include "core/url.hpp"
#include "mcp/http_client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp::auth {

// The client as its registration made it.
struct OAuthClient {
  std::string id;
  std::optional<std::string> secret;
  // The registration's "token_endpoint_auth_method", as it was answered.
  std::optional<std::string> auth_method;

  friend bool operator==(const OAuthClient&, const OAuthClient&) = default;
};

enum class TokenEndpointAuth { None, ClientSecretBasic, ClientSecretPost };

std::string_view to_string(TokenEndpointAuth method);
std::optional<TokenEndpointAuth> token_endpoint_auth_from_string(std::string_view name);

// The method of the token requests: the one the registration named, or
// without one RFC 7591's default ("client_secret_basic" for a client with a
// secret, "none" for one without), when the authorization server lists it in
// `supported` (its token_endpoint_auth_methods_supported; empty when the
// metadata names none). Otherwise the first of basic, post (for a client with
// a secret) and none that the server lists; failing all, post when there is
// a secret, else none. A method that needs a secret is never chosen without one.
TokenEndpointAuth choose_token_endpoint_auth(const OAuthClient& client, const std::vector<std::string>& supported);

// What a registration asks for: "none" when the server lists it or lists
// nothing, else the first of basic and post that it lists, else "none".
TokenEndpointAuth registration_auth_method(const std::vector<std::string>& supported);

// Adds the client's authentication to a token request: for basic, the
// Authorization header with the form-encoded id and secret; for post, the id
// and the secret in `params`; for none, the id in `params`.
// REQUIRES: `params` holds no client_id or client_secret.
void apply_client_authentication(TokenEndpointAuth method, const OAuthClient& client, FormPairs& params,
                                 HttpHeaders& headers);

}  // namespace qm::mcp::auth
