/*
 * Sends the two kinds of POST an OAuth client makes to its authorization server and turns the
 * answers into values or AuthErrors. Both coroutines build a body, wrap it with post(), fetch it
 * under the size limit of the options, and then judge the answer in the same order: transport
 * failure, redirect, status, JSON, content. Failed statuses go through describe_error_answer for
 * the message, while error_code supplies the bare code that decides whether a refresh token was
 * refused.
 */
#include "mcp/auth/endpoints.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace qm::mcp::auth {

namespace {

// Counted in bytes of the joined code and description; the "..." and the HTTP status come on top
// of it.
constexpr std::size_t kMaxDescription = 300;

bool is_redirect(int status) { return status >= 300 && status < 400; }

// "invalid_grant: The code has expired", or "HTTP 500" when the answer is no
// OAuth error object. The server's texts are cut short and made printable.
std::string describe_error_answer(const HttpResult& result) {
  auto body = json::parse(result.body);
  if (body && body->is_object()) {
    auto error = body->find("error");
    // Without a text under "error" the description is ignored too, and only the status is
    // reported.
    if (error != body->end() && error->is_string()) {
      std::string out = to_valid_utf8(error->get<std::string>());
      auto description = body->find("error_description");
      if (description != body->end() && description->is_string()) {
        out += ": " + to_valid_utf8(description->get<std::string>());
      }
      if (out.size() > kMaxDescription) out = out.substr(0, kMaxDescription) + "...";
      return fmt::format("{} (HTTP {})", out, result.status);
    }
  }
  return fmt::format("HTTP {}", result.status);
}

// Unlike the message text this is the code exactly as received, so it can be compared. Everything
// that is no OAuth error object gives an empty string, which matches no code.
std::string error_code(const HttpResult& result) {
  auto body = json::parse(result.body);
  if (!body || !body->is_object()) return {};
  auto error = body->find("error");
  return error != body->end() && error->is_string() ? error->get<std::string>() : std::string();
}

HttpRequest post(std::string endpoint, std::string content_type, std::string body, const EndpointOptions& options) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers.set("Content-Type", std::move(content_type));
  request.headers.set("Accept", "application/json");
  request.body = std::move(body);
  request.timeout = options.request_timeout;
  // The body may hold a code, a refresh token or a client secret, so it must not travel on to
  // another address. The callers report a 3xx answer as a failure of their own.
  request.max_redirects = 0;
  return request;
}

}  // namespace

async::Task<Expected<OAuthClient, AuthError>> register_client(std::shared_ptr<HttpClient> http, std::string endpoint,
                                                              ClientRegistration registration,
                                                              EndpointOptions options) {
  using Kind = AuthError::Kind;
  std::string body;
  // The writer fills `body`, so the string may be moved into the request only after the object is
  // closed.
  json::Writer writer(body);
  writer.begin_object();
  writer.key("client_name").string(registration.client_name);
  writer.key("redirect_uris").begin_array();
  for (const auto& uri : registration.redirect_uris) writer.string(uri);
  writer.end_array();
  writer.key("grant_types").begin_array().string("authorization_code").string("refresh_token").end_array();
  writer.key("response_types").begin_array().string("code").end_array();
  writer.key("token_endpoint_auth_method").string(to_string(registration.token_endpoint_auth_method));
  if (registration.application_type) writer.key("application_type").string(*registration.application_type);
  if (!registration.scopes.empty()) {
    std::string scope;
    // The blank goes before every scope but the first: "read" and "write" are sent as "read
    // write".
    for (const auto& s : registration.scopes) scope += (scope.empty() ? "" : " ") + s;
    writer.key("scope").string(scope);
  }
  writer.end_object();

  auto request = post(std::move(endpoint), "application/json", std::move(body), options);
  auto result = co_await http->fetch(std::move(request), options.max_body_bytes);
  if (!result) co_return unexpected(AuthError(Kind::Http, result.error().to_string()));
  if (is_redirect(result->status)) {
    co_return unexpected(AuthError(
        Kind::RegistrationFailed,
        fmt::format("the registration endpoint answered with a redirect (HTTP {}), which is not followed",
                    result->status)));
  }
  // Registration answers 201 by its standard, but a plain 200 is accepted as well.
  if (result->status != 200 && result->status != 201) {
    co_return unexpected(AuthError(Kind::RegistrationFailed, describe_error_answer(*result)));
  }
  auto document = json::parse(result->body);
  if (!document || !document->is_object()) {
    co_return unexpected(AuthError(Kind::RegistrationFailed, "the registration response is not a JSON object"));
  }
  auto client_id = document->find("client_id");
  // An empty client_id counts as a missing one, since no later request could name the client with
  // it.
  if (client_id == document->end() || !client_id->is_string() || client_id->get<std::string>().empty()) {
    co_return unexpected(AuthError(Kind::RegistrationFailed, "the registration response has no client_id"));
  }
  OAuthClient client;
  client.id = client_id->get<std::string>();
  auto secret = document->find("client_secret");
  // An empty secret is left unset, so the client is stored as one without a secret instead of one
  // with an empty secret.
  if (secret != document->end() && secret->is_string() && !secret->get<std::string>().empty()) {
    client.secret = secret->get<std::string>();
  }
  auto method = document->find("token_endpoint_auth_method");
  if (method != document->end() && method->is_string()) client.auth_method = method->get<std::string>();
  co_return client;
}

async::Task<Expected<TokenResponse, AuthError>> request_token(std::shared_ptr<HttpClient> http, TokenRequest token_request,
                                                              EndpointOptions options) {
  using Kind = AuthError::Kind;
  const Grant grant = token_request.grant;
  // One kind serves all general failures below, so the caller can tell a failed code exchange from
  // a failed refresh.
  const Kind failed = grant == Grant::AuthorizationCode ? Kind::TokenExchangeFailed : Kind::TokenRefreshFailed;
  HttpHeaders authentication;
  // This takes both the form and a separate header set, so it must run before the form is encoded.
  // Its headers are copied over once post() has built the request.
  apply_client_authentication(token_request.method, token_request.client, token_request.params, authentication);
  auto request = post(std::move(token_request.endpoint), "application/x-www-form-urlencoded",
                      form_urlencode(token_request.params), options);
  for (const auto& field : authentication.fields()) request.headers.set(field.name, field.value);
  auto result = co_await http->fetch(std::move(request), options.max_body_bytes);
  if (!result) co_return unexpected(AuthError(Kind::Http, result.error().to_string()));
  if (is_redirect(result->status)) {
    co_return unexpected(AuthError(
        failed, fmt::format("the token endpoint answered with a redirect (HTTP {}), which is not followed",
                            result->status)));
  }
  if (result->status != 200) {
    // Only "invalid_grant" on a refresh means that the refresh token itself was refused. A refresh
    // answered with "invalid_client" stays TokenRefreshFailed, and "invalid_grant" for a code
    // stays TokenExchangeFailed.
    const bool rejected = grant == Grant::RefreshToken && error_code(*result) == "invalid_grant";
    co_return unexpected(AuthError(rejected ? Kind::RefreshTokenRejected : failed, describe_error_answer(*result)));
  }
  auto document = json::parse(result->body);
  if (!document) {
    co_return unexpected(AuthError(failed, "the token response is not JSON: " + document.error().to_string()));
  }
  auto token = token_response_from_json(*document);
  if (!token) co_return unexpected(AuthError(failed, "the token response cannot be read: " + token.error()));
  // The reader has lower-cased the type, so "Bearer" passes here. For another type the error
  // carries the type's name and no part of the token.
  if (token->token_type != "bearer") co_return unexpected(AuthError(Kind::InvalidTokenType, token->token_type));
  co_return std::move(*token);
}

}  // namespace qm::mcp::auth
