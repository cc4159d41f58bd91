// The OAuth client against the fake authorization server: discovery,
// registration, the authorization request, the callback checks, the code
// exchange, refresh, and the authorized MCP connection.
#include "mcp/auth/authorizing_http_client.hpp"
#include "mcp/auth/manager.hpp"
#include "mcp/auth/session.hpp"
#include "mcp/client_service.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "mcp/auth/fake_oauth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::mcp::auth {
namespace {

using test::FakeOAuthServer;

// Nothing has to listen here: follow_authorization returns the Location it is given and makes no
// request to it.
constexpr std::string_view kRedirect = "http://127.0.0.1:9/oauth/callback";

// Passes on the server's own challenge, whose `resource_metadata` URL tells discovery where to
// begin. A test that needs another start replaces `www_authenticate`.
AuthorizationRequest request_for(const FakeOAuthServer& server) {
  return AuthorizationRequest{std::string(kRedirect), {}, "Test Client", "native", server.challenge()};
}

class OAuthClientTest : public test::AsyncTest {
 protected:
  std::shared_ptr<AuthorizationManager> manager(const FakeOAuthServer& server, ManagerOptions options = {}) {
    // Managers read the fixture's clock, so a token expires when a test moves `now_` and no test
    // has to sleep. The lambda holds `this`: a manager must not use its clock after the fixture is
    // gone.
    if (!options.clock) options.clock = [this] { return now_.load(); };
    auto made = AuthorizationManager::create(runtime_.executor(), server.mcp_url(), std::move(options));
    // The streamed text is evaluated only when the check fails, so error() is not asked of a
    // success.
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  // Starts an authorization, lets the fake user consent, hands the redirect
  // back: the session's result.
  Expected<void, AuthError> authorize(const std::shared_ptr<AuthorizationManager>& manager,
                                      AuthorizationRequest request) {
    // The session lives only for this call. The manager outlives it and keeps the credentials for
    // later calls.
    AuthorizationSession session(manager);
    auto started = run(session.start_authorization(std::move(request)));
    // A refusal can show up here or in handle_callback. Both return the same type, so a caller
    // gets the error without knowing which step refused.
    if (!started) return started;
    auto url = session.authorization_url();
    EXPECT_TRUE(url);
    auto callback = run(test::follow_authorization(browser_, *url));
    EXPECT_TRUE(callback) << callback.error();
    auto handled = run(session.handle_callback(*callback));
    // Only a handled callback releases the manager, and it must be the very one the session was
    // given.
    if (handled) {
      EXPECT_EQ(session.take_authorized_manager(), manager);
    }
    return handled;
  }

  // The protected endpoint's tool, over a connection the manager authorizes.
  std::string call_whoami(const FakeOAuthServer& server, const std::shared_ptr<AuthorizationManager>& oauth) {
    StreamableHttpOptions options;
    options.url = server.mcp_url();
    // The transport sees an ordinary HttpClient. The wrapper gets its authorization from the
    // manager, so the test passes no token by hand.
    options.http = make_authorizing_http_client(make_http_client(runtime_.executor()), oauth);
    auto client = run(serve_client(std::make_shared<test::RecordingHandler>(),
                                   make_streamable_http_transport(runtime_.executor(), std::move(options))));
    // Failures come back as text, so a comparison with the expected answer prints the reason.
    if (!client) return "no connection: " + client.error().to_string();
    auto answer = run((*client)->call_tool("whoami", json::Value::object()));
    return answer ? (*answer)["content"][0]["text"].get<std::string>() : answer.error().to_string();
  }

  std::shared_ptr<HttpClient> browser_ = make_http_client(runtime_.executor());
  // Unix time in seconds. Atomic because the clock may be read on the runtime's threads while the
  // test's own thread moves it.
  std::atomic<std::uint64_t> now_{1'800'000'000};
};

TEST_F(OAuthClientTest, RegistersAPublicClientAuthorizesWithPkceAndConnects) {
  FakeOAuthServer server;
  auto oauth = manager(server);
  ASSERT_TRUE(authorize(oauth, request_for(server)));

  // Registration: a public native client, nothing more.
  const auto registrations = server.requests("register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["body"],
            json::Value::parse(R"({"application_type":"native","client_name":"Test Client",
              "grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:9/oauth/callback"],
              "response_types":["code"],"token_endpoint_auth_method":"none"})"));
  // Authorization and token requests carry the resource indicator; S256; no scope.
  const auto authorizations = server.requests("authorize");
  ASSERT_EQ(authorizations.size(), 1u);
  EXPECT_EQ(authorizations[0]["method"], "S256");
  EXPECT_EQ(authorizations[0]["resource"], server.mcp_url());
  EXPECT_EQ(authorizations[0]["scope"], nullptr);
  const auto tokens = server.requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["grant"], "authorization_code");
  EXPECT_EQ(tokens[0]["resource"], server.mcp_url());

  // The store holds what the exchange gave.
  auto stored = run(oauth->credential_store()->load_credentials());
  // Two levels: the load itself can fail, and a load that works can find nothing stored.
  ASSERT_TRUE(stored && *stored);
  // rfind with position 0 tests for a prefix. The server picks the rest of the id.
  EXPECT_EQ((*stored)->client_id.rfind("client-", 0), 0u);
  EXPECT_EQ((*stored)->issuer, server.base());
  // Exact equality holds because the clock has not moved since the exchange.
  EXPECT_EQ((*stored)->token_received_at, now_.load());
  EXPECT_EQ((*stored)->token_response->token_type, "bearer");
  EXPECT_EQ((*stored)->token_response->expires_in, 3600u);

  // An MCP connection over the authorizing client.
  EXPECT_EQ(call_whoami(server, oauth), "an authorized client");
}

// The fake's token endpoint takes one method and refuses the others.
TEST_F(OAuthClientTest, TheTokenEndpointTakesTheClientAsItsRegistrationSays) {
  // `method` is the one the fake accepts at its token endpoint, `stored_method` what the
  // registration answer named. They differ only in the last case, where the answer names none.
  struct Case {
    const char* method;
    const char* knobs;
    std::optional<std::string> stored_method;
  } cases[] = {
      {"client_secret_basic", "", "client_secret_basic"},
      {"client_secret_post", "", "client_secret_post"},
      {"none", "", "none"},
      // Named by no method, a client with a secret uses RFC 7591's default.
      {"client_secret_basic", "registration-names-no-method", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.knobs);
    FakeOAuthServer server(c.knobs, {{"OAUTH_TOKEN_AUTH", c.method}});
    auto oauth = manager(server);
    auto authorized = authorize(oauth, request_for(server));
    ASSERT_TRUE(authorized) << authorized.error().to_string();
    // The registration asks for what the server lists.
    EXPECT_EQ(server.requests("register").at(0)["body"]["token_endpoint_auth_method"], c.method);

    // The clock is not reset between cases. Each pass builds its own server and manager, whose
    // token is received at the then current time, so adding 3600 leaves exactly 0 s every time.
    now_ += 3600;  // expired: the next token is a refresh's
    auto refreshed = run(oauth->get_access_token());
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    const auto tokens = server.requests("token");
    // The code exchange and the refresh, and both must authenticate the same way.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1]["grant"], "refresh_token");
    for (const auto& token : tokens) EXPECT_EQ(token["auth"], c.method);

    auto stored = run(oauth->credential_store()->load_credentials()).value().value();
    // Compared as strings, since comparing two `const char*` would compare addresses. Every method
    // but `none` comes with a secret.
    EXPECT_EQ(stored.client_secret.has_value(), std::string(c.method) != "none");
    // The store keeps the registration's own word. With no method named it stays empty although
    // basic was used, so the choice is made again from the stored secret.
    EXPECT_EQ(stored.token_endpoint_auth_method, c.stored_method);
    // The refreshed token must replace the old one in the store, not just be handed to the caller.
    EXPECT_EQ(stored.token_response->access_token, *refreshed);
  }
}

TEST_F(OAuthClientTest, AServerWithoutProtectedResourceMetadataIsServedByItsOrigin) {
  struct Case {
    const char* knobs;
    std::string issuer_path;  // what the origin's metadata names, or the origin itself
    std::string token_path;
  } cases[] = {
      {"legacy-metadata", "/oauth", "/oauth/token"},
      {"legacy-defaults", "", "/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    FakeOAuthServer server(c.knobs, {{"OAUTH_TOKEN_AUTH", "client_secret_post"}});
    auto oauth = manager(server);
    auto request = request_for(server);
    // This challenge names no metadata URL, so discovery has to fall back on the origin of the MCP
    // URL.
    request.www_authenticate = "Bearer error=\"invalid_token\"";
    auto authorized = authorize(oauth, request);
    ASSERT_TRUE(authorized) << authorized.error().to_string();
    // The first case takes the endpoint from the origin's metadata. The second expects the default
    // path, `/token` directly under the origin.
    EXPECT_EQ(oauth->metadata()->server.token_endpoint, server.base() + c.token_path);
    EXPECT_EQ(server.requests("authorize").at(0)["method"], "S256");
    auto stored = run(oauth->credential_store()->load_credentials()).value().value();
    EXPECT_EQ(stored.issuer, server.base() + c.issuer_path);
    EXPECT_EQ(call_whoami(server, oauth), "an authorized client");

    // A manager of a later run finds the same server and uses the stored token.
    auto later = manager(server);
    // Sharing the store stands for a restart: the new manager has the saved credentials but no
    // metadata yet.
    later->set_credential_store(oauth->credential_store());
    // Metadata goes in before initialize_from_store, because stored credentials count only if
    // their issuer matches the server now in use.
    later->set_metadata(run(later->discover_metadata(request.www_authenticate)).value());
    EXPECT_TRUE(run(later->initialize_from_store()).value());
    EXPECT_EQ(call_whoami(server, later), "an authorized client");
    // Still the one code exchange: the clock has not moved, so the later manager neither refreshed
    // nor authorized again.
    EXPECT_EQ(server.requests("token").size(), 1u);
  }
}

TEST_F(OAuthClientTest, AuthorizationServerRefusals) {
  struct Case {
    const char* knobs;
    AuthError::Kind kind;
    // Only the start is compared, because some texts go on with the server's address, whose port
    // differs from run to run.
    std::string_view text_start;
  } cases[] = {
      {"no-s256", AuthError::Kind::PkceUnsupported,
       "Authorization server does not support the required PKCE code challenge method (S256)"},
      {"wrong-iss", AuthError::Kind::IssuerMismatch, "Authorization server issuer mismatch: expected http://127.0.0.1:"},
      {"no-iss", AuthError::Kind::IssuerMissing, "Authorization server response missing required issuer: expected "},
      {"redirect-token", AuthError::Kind::TokenExchangeFailed,
       "OAuth token exchange failed: the token endpoint answered with a redirect (HTTP 307), which is not followed"},
      {"no-registration", AuthError::Kind::RegistrationFailed,
       "Registration failed: the authorization server offers no dynamic client registration"},
  };
  for (const auto& c : cases) {
    FakeOAuthServer server(c.knobs);
    auto oauth = manager(server);
    auto result = authorize(oauth, request_for(server));
    ASSERT_FALSE(result) << c.knobs;
    EXPECT_EQ(result.error().kind(), c.kind) << c.knobs;
    EXPECT_EQ(result.error().to_string().rfind(c.text_start, 0), 0u) << c.knobs << ": " << result.error().to_string();
    // No refusal may leave credentials behind, not even one that comes after a successful
    // registration, as at the token endpoint.
    EXPECT_FALSE(run(oauth->credential_store()->load_credentials()).value()) << c.knobs;
  }
}

TEST_F(OAuthClientTest, CallbackMustCarryTheRequestsStateAndACode) {
  FakeOAuthServer server;
  auto oauth = manager(server);
  AuthorizationSession session(oauth);
  ASSERT_TRUE(run(session.start_authorization(request_for(server))));
  const auto callback = run(test::follow_authorization(browser_, *session.authorization_url())).value();
  const auto code_at = callback.find("code=");
  ASSERT_NE(code_at, std::string::npos);

  // Has a code and the right issuer, so the state is the only thing that can get it refused.
  const std::string forged = std::string(kRedirect) + "?code=x&state=forged&iss=" + server.base();
  // Cuts out `code=...&`: `?code=abc&state=s` becomes `?state=s`. This needs another parameter
  // after the code, for the `&` that ends the cut.
  const std::string without_code = callback.substr(0, code_at) + callback.substr(callback.find('&', code_at) + 1);
  for (const auto& url : {forged, without_code}) {
    auto handled = run(session.handle_callback(url));
    ASSERT_FALSE(handled) << url;
    EXPECT_EQ(handled.error().kind(), AuthError::Kind::AuthorizationFailed);
    // The texts name no value of the callback.
    EXPECT_EQ(handled.error().to_string().find("forged"), std::string::npos);
    // A refused callback must not release the manager.
    EXPECT_EQ(session.take_authorized_manager(), nullptr);
  }
  // The two refused callbacks have not used up the session: the genuine one still completes it.
  EXPECT_TRUE(run(session.handle_callback(callback)));
  EXPECT_EQ(session.take_authorized_manager(), oauth);
}

TEST_F(OAuthClientTest, RefreshesOnceWhenFewerThanThirtySecondsAreLeft) {
  FakeOAuthServer server;
  auto oauth = manager(server);
  ASSERT_TRUE(authorize(oauth, request_for(server)));
  auto first = run(oauth->get_access_token()).value();
  now_ += 3600 - 30;  // 30 s left: still good
  EXPECT_EQ(run(oauth->get_access_token()).value(), first);
  EXPECT_EQ(server.requests("token").size(), 1u);

  now_ += 1;  // 29 s left: two callers at once, one refresh
  std::string a, b;
  // Both callers may find the token due at the same moment. One refresh must serve them both, so
  // the other has to end up with its result. `a` is written on the other thread and may be read
  // only after the join.
  std::thread other([&] { a = run(oauth->get_access_token()).value(); });
  b = run(oauth->get_access_token()).value();
  other.join();
  EXPECT_NE(a, first);
  EXPECT_EQ(a, b);
  const auto tokens = server.requests("token");
  // The code exchange and a single refresh; a second refresh would make it three.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1]["grant"], "refresh_token");
  EXPECT_EQ(tokens[1]["resource"], server.mcp_url());
  auto stored = run(oauth->credential_store()->load_credentials()).value().value();
  EXPECT_EQ(stored.token_response->access_token, a);
  // The receipt time moves along with the token. With the old one kept, the new token would look
  // due at once.
  EXPECT_EQ(stored.token_received_at, now_.load());
}

TEST_F(OAuthClientTest, ARejectedOrMissingRefreshTokenMeansAuthorizeAgain) {
  FakeOAuthServer server("reject-refresh");
  auto oauth = manager(server);
  ASSERT_TRUE(authorize(oauth, request_for(server)));
  now_ += 3600;
  auto rejected = run(oauth->get_access_token());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), AuthError::Kind::RefreshTokenRejected);
  EXPECT_EQ(rejected.error().to_string(),
            "OAuth refresh token was rejected: invalid_grant: The refresh token is not valid (HTTP 400)");

  auto store = oauth->credential_store();
  auto stored = run(store->load_credentials()).value().value();
  // Takes out only the refresh token. The access token stays and is still expired, so the manager
  // needs a refresh it cannot make.
  stored.token_response->refresh_token.reset();
  ASSERT_TRUE(run(store->save_credentials(stored)));
  auto missing = run(oauth->get_access_token());
  ASSERT_FALSE(missing);
  // A different kind from the rejection above: with no refresh token there is nothing to send, and
  // the request count below stays at two.
  EXPECT_EQ(missing.error().kind(), AuthError::Kind::AuthorizationRequired);
  EXPECT_EQ(server.requests("token").size(), 2u);  // the code and the one refresh
}

TEST_F(OAuthClientTest, CredentialsOfAnotherIssuerAreNotUsed) {
  FakeOAuthServer server;
  struct Case {
    std::string client_id;
    // A client id that is an https URL is not tied to one server and is kept. An id such as
    // `client-7` was given out by the retired issuer and means nothing to the new one.
    bool client_kept;
  } cases[] = {{"client-7", false}, {"https://app.example/client.json", true}};
  for (const auto& c : cases) {
    auto oauth = manager(server);
    // The manager must know the current issuer first, or there is nothing to compare the stored
    // one with.
    oauth->set_metadata(run(oauth->discover_metadata(server.challenge())).value());
    StoredCredentials old{.client_id = c.client_id, .issuer = "https://retired.example"};
    old.token_response = TokenResponse{.access_token = "old", .token_type = "bearer"};
    ASSERT_TRUE(run(oauth->credential_store()->save_credentials(old)));
    // False is not an error: the store was read, but it holds no token that can be used here.
    EXPECT_FALSE(run(oauth->initialize_from_store()).value());
    auto left = run(oauth->credential_store()->load_credentials()).value();
    if (c.client_kept) {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->client_id, c.client_id);
      // The client stays but its token goes, since the other issuer gave it. The entry is then
      // rebound to the current issuer.
      EXPECT_FALSE(left->token_response);
      EXPECT_EQ(left->issuer, server.base());
    } else {
      // With neither client nor token usable, the whole entry is removed.
      EXPECT_FALSE(left);
    }
  }
}

}  // namespace
}  // namespace qm::mcp::auth
