/*
 * Decides how a client authenticates at the token endpoint and writes that into a token request.
 * One function picks the method to register with, another picks the method for token requests from
 * the registered client, and the last applies the pick. Names are compared through to_string, so
 * parsing and the check of the server's list share one spelling.
 */
#include "mcp/auth/client_authentication.hpp"

#include "core/base64.hpp"

#include <algorithm>

namespace qm::mcp::auth {

namespace {

bool lists(const std::vector<std::string>& supported, TokenEndpointAuth method) {
  return std::find(supported.begin(), supported.end(), to_string(method)) != supported.end();
}

}  // namespace

std::string_view to_string(TokenEndpointAuth method) {
  switch (method) {
    case TokenEndpointAuth::ClientSecretBasic: return "client_secret_basic";
    case TokenEndpointAuth::ClientSecretPost: return "client_secret_post";
    case TokenEndpointAuth::None: break;
  }
  return "none";
}

std::optional<TokenEndpointAuth> token_endpoint_auth_from_string(std::string_view name) {
  // The match is exact and case-sensitive; a name outside these three, such as "private_key_jwt",
  // gives nullopt.
  for (auto method : {TokenEndpointAuth::None, TokenEndpointAuth::ClientSecretBasic, TokenEndpointAuth::ClientSecretPost}) {
    if (name == to_string(method)) return method;
  }
  return std::nullopt;
}

TokenEndpointAuth choose_token_endpoint_auth(const OAuthClient& client, const std::vector<std::string>& supported) {
  // An empty secret counts as none.
  const bool has_secret = client.secret && !client.secret->empty();
  auto usable = [&](TokenEndpointAuth method) { return method == TokenEndpointAuth::None || has_secret; };

  std::optional<TokenEndpointAuth> named;
  // An unknown name leaves `named` empty, and the default below is skipped because auth_method is
  // set; the server's list then decides.
  if (client.auth_method) named = token_endpoint_auth_from_string(*client.auth_method);
  // RFC 7591 section 2: without a method named, the client uses HTTP Basic.
  if (!client.auth_method) named = has_secret ? TokenEndpointAuth::ClientSecretBasic : TokenEndpointAuth::None;
  // With a secret, "client_secret_basic" named and only "client_secret_post" supported, this test
  // fails and the loop below returns post.
  if (named && usable(*named) && (supported.empty() || lists(supported, *named))) return *named;

  // Reached with an empty list only if the named method is unknown or needs a secret the client
  // lacks.
  if (supported.empty()) return has_secret ? TokenEndpointAuth::ClientSecretBasic : TokenEndpointAuth::None;
  for (auto method : {TokenEndpointAuth::ClientSecretBasic, TokenEndpointAuth::ClientSecretPost, TokenEndpointAuth::None}) {
    if (usable(method) && lists(supported, method)) return method;
  }
  return has_secret ? TokenEndpointAuth::ClientSecretPost : TokenEndpointAuth::None;
}

TokenEndpointAuth registration_auth_method(const std::vector<std::string>& supported) {
  if (supported.empty() || lists(supported, TokenEndpointAuth::None)) return TokenEndpointAuth::None;
  for (auto method : {TokenEndpointAuth::ClientSecretBasic, TokenEndpointAuth::ClientSecretPost}) {
    if (lists(supported, method)) return method;
  }
  return TokenEndpointAuth::None;
}

void apply_client_authentication(TokenEndpointAuth method, const OAuthClient& client, FormPairs& params,
                                 HttpHeaders& headers) {
  const std::string secret = client.secret.value_or("");
  switch (method) {
    // Encoding turns a colon inside the id into %3A, so the first colon is the separator: id "a:b"
    // with secret "c" gives "a%3Ab:c" before base64.
    case TokenEndpointAuth::ClientSecretBasic:
      // RFC 6749 section 2.3.1: each part form-encoded before it is joined.
      headers.set("Authorization",
                  "Basic " + base64_encode(form_urlencode(client.id) + ":" + form_urlencode(secret)));
      return;
    case TokenEndpointAuth::ClientSecretPost:
      params.emplace_back("client_id", client.id);
      params.emplace_back("client_secret", secret);
      return;
    case TokenEndpointAuth::None:
      params.emplace_back("client_id", client.id);
      return;
  }
}

}  // namespace qm::mcp::auth
