// The requests an OAuth client sends to an authorization server itself:
// dynamic client registration (RFC 7591) and token requests (RFC 6749
// sections 4.1.3 and 6). Neither follows a redirect: a 3xx answer fails.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "mcp/auth/client_authentication.hpp"
#include "mcp/auth/credentials.hpp"
#include "mcp/auth/error.hpp"
#include "mcp/http_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::mcp::auth {

struct EndpointOptions {
  std::chrono::milliseconds request_timeout{30000};
  std::size_t max_body_bytes = 1u << 20;
};

// A native client of the authorization-code and refresh-token grants,
// response type "code", asking for the token endpoint method it names: "none"
// (a public client) unless the authorization server takes no public client.
struct ClientRegistration {
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::optional<std::string> application_type;
  std::vector<std::string> scopes;  // sent as "scope" unless empty
  TokenEndpointAuth token_endpoint_auth_method = TokenEndpointAuth::None;
};

// The issued client: its client_id, and its client_secret and
// token_endpoint_auth_method when the answer has them (a server may issue
// another method than the one asked for). RegistrationFailed (or Http) otherwise.
async::Task<Expected<OAuthClient, AuthError>> register_client(std::shared_ptr<HttpClient> http, std::string endpoint,
                                                              ClientRegistration registration,
                                                              EndpointOptions options = {});

enum class Grant { AuthorizationCode, RefreshToken };

// One token request: who asks, and how the token endpoint takes it.
struct TokenRequest {
  TokenRequest() = default;  // no aggregate (GCC 12, see core/async/runtime.hpp)
  std::string endpoint;
  Grant grant = Grant::AuthorizationCode;
  FormPairs params;  // the grant's own, without client_id
  OAuthClient client;
  TokenEndpointAuth method = TokenEndpointAuth::None;
};

// POSTs the form of `request`, the client authenticated by its method, and
// reads the token response, whose type must be "bearer". An error answer is
// TokenExchangeFailed for a code, and for a refresh RefreshTokenRejected
// ("invalid_grant") or TokenRefreshFailed; the detail is the server's error
// code and description, never a sent value.
async::Task<Expected<TokenResponse, AuthError>> request_token(std::shared_ptr<HttpClient> http, TokenRequest request,
                                                              EndpointOptions options = {});

}  // namespace qm::mcp::auth
