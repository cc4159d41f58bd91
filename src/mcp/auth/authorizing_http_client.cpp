/*
 * Wraps an HTTP client so that a send first asks the authorization manager for a token, then
 * passes the request on with that token in its header. Without a token the inner client is not
 * reached, and the manager's error becomes one of two transport errors.
 */
#include "mcp/auth/authorizing_http_client.hpp"

namespace qm::mcp::auth {

namespace {

class AuthorizingHttpClient final : public HttpClient {
 public:
  AuthorizingHttpClient(std::shared_ptr<HttpClient> inner, std::shared_ptr<AuthorizationManager> manager)
      : inner_(std::move(inner)), manager_(std::move(manager)) {}

  async::Task<Expected<HttpResponse, TransportError>> send(HttpRequest request) override {
    auto token = co_await manager_->get_access_token();
    if (!token) {
      // A store failure, for example, lands in the default branch, so callers don't take it for a
      // server that demands authorization.
      switch (token.error().kind()) {
        case AuthError::Kind::AuthorizationRequired:
        case AuthError::Kind::RefreshTokenRejected:
        case AuthError::Kind::TokenExpired:
          co_return unexpected(TransportError(TransportError::Kind::AuthorizationRequired,
                                              "Authorization required: " + token.error().to_string()));
        default:
          co_return unexpected(TransportError(TransportError::Kind::Http,
                                              "Could not get an OAuth access token: " + token.error().to_string()));
      }
    }
    // This replaces an Authorization header the caller had set. A 401 response goes back as
    // received, with no retry here.
    request.headers.set("Authorization", "Bearer " + *token);
    co_return co_await inner_->send(std::move(request));
  }

 private:
  std::shared_ptr<HttpClient> inner_;
  std::shared_ptr<AuthorizationManager> manager_;
};

}  // namespace

std::shared_ptr<HttpClient> make_authorizing_http_client(std::shared_ptr<HttpClient> inner,
                                                         std::shared_ptr<AuthorizationManager> manager) {
  return std::make_shared<AuthorizingHttpClient>(std::move(inner), std::move(manager));
}

}  // namespace qm::mcp::auth
