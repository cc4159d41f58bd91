// The authorization flow against the fake authorization server, with the
// gateway's real storage and a browser that follows the redirect.
#include "gateway/oauth/authorizer.hpp"

#include "core/json/reader.hpp"
#include "core/log_capture.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/db/url_hash.hpp"
#include "mcp/auth/authorizing_http_client.hpp"
#include "mcp/client_service.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "oauth_flow_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <regex>
#include <thread>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeOAuthServer;
using Manager = std::shared_ptr<mcp::auth::AuthorizationManager>;

// Each test gets its own temporary directory and database. The usual order is to start a
// FakeOAuthServer, call browser() to build the settings, then authorize(); the server's recorded
// requests and the browser's count of opened pages show which steps a run really took. Tests
// change the stored record between runs to steer the next one towards reuse, refresh or a new
// authorization.
class OAuthFlowTest : public qm::test::AsyncTest {
 public:
  using qm::test::AsyncTest::run;

  // A failed ASSERT here makes GoogleTest skip the test body, so tests may use db_ without
  // checking it.
  void SetUp() override {
    auto handle = run(db::setup_database(dir_.path()));
    ASSERT_TRUE(handle) << handle.error().message;
    db_ = std::move(*handle);
  }
  // Without these resets the members would last until the fixture is destroyed, which is after the
  // base class's teardown has run. The settings go before the browser they were built with.
  void TearDown() override {
    settings_.reset();
    browser_.reset();
    db_.reset();
    qm::test::AsyncTest::TearDown();
  }

  // Has to run before authorize(), since settings_ is null until then. Each call replaces browser
  // and settings, so the count of opened pages starts again and a reference from an earlier call
  // must not be used any more. The clock handed to the settings returns a copy of now_, so time
  // does not advance during a test.
  test::FollowingBrowser& browser(std::chrono::milliseconds callback_timeout = qm::test::kDeadline) {
    browser_ = std::make_shared<test::FollowingBrowser>(runtime_.executor());
    settings_ = test::flow_settings(browser_, callback_timeout, [now = now_] { return now; });
    return *browser_;
  }

  // Blocks until the flow has ended. An empty header stands for a server that sent no challenge.
  Result<Manager> authorize(std::optional<std::string> header, std::string url) {
    return run(authorize_with_oauth(std::move(header), std::move(url), db_, settings_));
  }

  // Runs `flow` until the browser has opened a page (or the shared deadline),
  // then abandons it as a caller that goes away does. What the flow ended
  // with, if it ended before that.
  std::optional<Result<Manager>> abandon_once_opened(async::Task<Result<Manager>> flow,
                                                     const test::FollowingBrowser& user) {
    // Filled through a pointer by the spawned task. That works because run() does not return
    // before the task has been joined.
    std::optional<Result<Manager>> outcome;
    // Both coroutine lambdas take their data as parameters and capture nothing. Parameters are
    // kept in the coroutine's frame, while captures would stay in the lambda object and be lost
    // with it.
    run([](async::Task<Result<Manager>> flow, const test::FollowingBrowser* user,
           std::optional<Result<Manager>>* outcome) -> async::Task<void> {
      // The result is stored only after the flow has delivered one, so a flow aborted while
      // waiting leaves the outcome empty. That is how a caller tells an abandoned run from a
      // finished one.
      auto finish = [](async::Task<Result<Manager>> flow, std::optional<Result<Manager>>* outcome) -> async::Task<void> {
        outcome->emplace(co_await std::move(flow));
      };
      auto executor = co_await boost::asio::this_coro::executor;
      auto running = async::spawn(executor, finish(std::move(flow), outcome));
      // Only an opened page or the deadline ends the polling. A flow that fails before it opens a
      // page is therefore noticed only when the deadline has passed.
      const auto deadline = std::chrono::steady_clock::now() + qm::test::kDeadline;
      while (user->opened() < 1 && std::chrono::steady_clock::now() < deadline) co_await async::sleep_for(10ms);
      // The abort only asks the task to stop; the join waits until it has, so nothing writes to
      // the outcome after this function returns.
      running.abort();
      co_await running.join();
    }(std::move(flow), &user, &outcome));
    return outcome;
  }

  // Loading and deleting take the hash of the URL, while saving takes the URL itself. The result
  // is empty when nothing is stored for the URL.
  std::optional<OAuthCredentials> stored(const std::string& url) {
    return run(db_->load_oauth_credentials(url_hash(url))).value();
  }

  // Makes the stored token look `age` seconds older. The managers' clock
  // stands still, so the seconds left are exact.
  void age_token(const std::string& url, std::uint64_t age) {
    auto credentials = stored(url).value();
    // Repeated calls add up, because each one starts from the stored time: ageing by 3570 and then
    // by 1 leaves 29 s of a 3600 s lifetime.
    credentials.token_received_at = *credentials.token_received_at - age;
    // An ASSERT in a helper returns from the helper only; the test that called it goes on with its
    // next line.
    ASSERT_TRUE(run(db_->save_oauth_credentials(url, credentials)));
  }

  // Runs one statement on the URL's row, binding `text` first when given:
  // the first column of its first row, if any.
  std::string on_row(const char* sql, const std::string& url, const std::string* text = nullptr) {
    // Opens a second connection to the database file, past the gateway's own loading and saving,
    // so tests see and set the text exactly as it is at rest. The path has to match the place
    // where setup_database creates the file; otherwise SQLite would open a new empty database and
    // the prepare below would fail for want of the table.
    sqlite3* raw = nullptr;
    sqlite3_open((dir_.path() / "database" / "gateway.db").string().c_str(), &raw);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    // SQLite counts parameters from 1. With a text, the text is bound to 1 and the hash to 2;
    // without one the hash takes 1. The statement therefore has to name the hash last, as the
    // UPDATE in store_text does.
    int slot = 1;
    if (text) sqlite3_bind_text(statement, slot++, text->c_str(), -1, SQLITE_TRANSIENT);
    const std::string hash = url_hash(url);
    sqlite3_bind_text(statement, slot, hash.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    // An UPDATE yields no row, so the result stays empty for it. The text is copied here because
    // SQLite's pointer is no longer valid once the statement is finalized.
    if (sqlite3_step(statement) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(statement);
    sqlite3_close(raw);
    return out;
  }
  std::string stored_text(const std::string& url) {
    return on_row("SELECT credentials FROM oauth_credentials WHERE url_hash = ?", url);
  }
  // Writes the row's text as it stands (plain JSON is read as it is).
  void store_text(const std::string& url, const std::string& text) {
    // An UPDATE changes nothing when the URL has no row, so a run must have stored credentials
    // before. Reading the text back catches a missing row as well as a failed write.
    on_row("UPDATE oauth_credentials SET credentials = ? WHERE url_hash = ?", url, &text);
    ASSERT_EQ(stored_text(url), text);
  }

  // A run of a URL whose stored token is about to expire: it refreshes and
  // the connection answers. The token requests so far (the code's, the refresh's).
  std::vector<json::Value> refreshing_run(const FakeOAuthServer& server) {
    // Expects exactly one earlier token request at this server, the code exchange of the first
    // run. Callers have to make the stored token nearly expired before, or no second request is
    // made.
    auto refreshed = authorize(server.challenge(), server.mcp_url());
    EXPECT_TRUE(refreshed) << gateway_error_display(refreshed.error());
    if (!refreshed) return {};
    EXPECT_EQ(call_whoami(server.mcp_url(), *refreshed), "an authorized client");
    auto tokens = server.requests("token");
    EXPECT_EQ(tokens.size(), 2u);
    // Guards the indexing below. Callers get an empty list on failure and check its size before
    // they index it themselves.
    if (tokens.size() != 2) return {};
    EXPECT_EQ(tokens[0]["grant"], "authorization_code");
    EXPECT_EQ(tokens[1]["grant"], "refresh_token");
    return tokens;
  }

  // The answer of the protected endpoint's tool over a connection that the manager authorizes.
  std::string call_whoami(const std::string& url, Manager manager) {
    // The manager is wrapped around a plain HTTP client, and the MCP transport uses the result, so
    // the token reaches the server as in a real connection. Failures are returned as text instead
    // of being raised, which lets the caller's comparison print the reason.
    mcp::StreamableHttpOptions options;
    options.url = url;
    options.http = mcp::auth::make_authorizing_http_client(mcp::make_http_client(runtime_.executor()), manager);
    auto client = run(mcp::serve_client(std::make_shared<qm::test::RecordingHandler>(),
                                        mcp::make_streamable_http_transport(runtime_.executor(), std::move(options))));
    if (!client) return "no connection: " + client.error().to_string();
    auto answer = run((*client)->call_tool("whoami", json::Value::object()));
    return answer ? (*answer)["content"][0]["text"].get<std::string>() : answer.error().to_string();
  }

  // Declared before db_, so it is destroyed after it: members go in reverse order, and the
  // directory outlasts this handle to the database inside it.
  qm::test::TempDir dir_;
  std::shared_ptr<QuillMeshGatewayDB> db_;
  // What the managers take for now: the test's start, to the second.
  const std::uint64_t now_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::shared_ptr<test::FollowingBrowser> browser_;
  std::shared_ptr<const OAuthFlowSettings> settings_;
};

TEST_F(OAuthFlowTest, FirstRunAuthorizesInTheBrowserLaterRunsUseTheStoredCredentials) {
  FakeOAuthServer server;
  auto& user = browser();
  // Capturing starts before the first run, so the search at the end covers the messages of the
  // whole flow, from registration to the later runs.
  log::ScopedCapture logs;

  // Without a challenge the metadata is found at the well-known places.
  auto first = authorize(std::nullopt, server.mcp_url());
  ASSERT_TRUE(first) << gateway_error_display(first.error());
  EXPECT_EQ(user.opened(), 1);
  ASSERT_EQ(user.pages().size(), 1u);
  EXPECT_EQ(user.pages()[0], kCallbackSuccessPage);
  EXPECT_EQ(call_whoami(server.mcp_url(), *first), "an authorized client");

  // The registration asked for a public native client named QuillMesh with the loopback redirect.
  const auto registration = server.requests("register").at(0)["body"];
  EXPECT_EQ(registration["client_name"], "QuillMesh");
  EXPECT_EQ(registration["application_type"], "native");
  EXPECT_EQ(registration["token_endpoint_auth_method"], "none");
  EXPECT_FALSE(registration.contains("scope"));
  // The callback port is not fixed, so the pattern leaves its digits open. regex_match has to
  // cover the whole string, which rules out another host, a missing port or anything after the
  // path.
  EXPECT_TRUE(std::regex_match(registration["redirect_uris"][0].get<std::string>(),
                               std::regex("http://127\\.0\\.0\\.1:[0-9]+/oauth/callback")));

  // Stored for the URL, protected: the text is not readable JSON.
  const auto credentials = stored(server.mcp_url());
  ASSERT_TRUE(credentials && credentials->token_response);
  EXPECT_EQ(credentials->issuer, server.base());
  const std::string text = stored_text(server.mcp_url());
  // Since plain JSON in this column is also accepted on reading, a working load alone would not
  // show that the text was sealed. The parse has to fail, and the token must not appear in it.
  EXPECT_FALSE(json::parse(text));
  EXPECT_EQ(text.find(credentials->token_response->access_token), std::string::npos);

  // Later runs, with or without the challenge, need no browser and no token request.
  for (const auto& header : {std::optional<std::string>(server.challenge()), std::optional<std::string>()}) {
    auto again = authorize(header, server.mcp_url());
    ASSERT_TRUE(again) << gateway_error_display(again.error());
    EXPECT_EQ(call_whoami(server.mcp_url(), *again), "an authorized client");
  }
  // Both counts still stand at one after two more runs, so those came from the stored token, which
  // does not age while the clock stands still.
  EXPECT_EQ(user.opened(), 1);
  EXPECT_EQ(server.requests("token").size(), 1u);

  // Nothing secret reached a log line.
  for (const auto& message : logs->messages()) {
    // Matches fragments rather than whole values, since tokens and codes differ from run to run.
    // The parameter names also catch a logged authorization URL or form body, whatever values it
    // carries.
    for (const char* secret : {"at-", "rt-", "code-", "state=", "code_verifier", "oauth/callback?"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

TEST_F(OAuthFlowTest, AnExpiringTokenIsRefreshedARejectedRefreshGoesBackToTheBrowser) {
  // The same steps run with a server that accepts the refresh and one that rejects it, so the two
  // rounds differ only after the refresh request.
  for (const char* knobs : {"", "reject-refresh"}) {
    FakeOAuthServer server(knobs);
    auto& user = browser();
    ASSERT_TRUE(authorize(server.challenge(), server.mcp_url()));
    const auto before = stored(server.mcp_url())->token_response->access_token;

    // These two steps pin the limit from both sides. Ageing by 3570 s leaves 30 s, which still
    // counts as usable; one second more leaves 29 s, and the next run has to refresh.
    age_token(server.mcp_url(), 3600 - 30);  // 30 s left: used as it is
    ASSERT_TRUE(authorize(server.challenge(), server.mcp_url()));
    EXPECT_EQ(server.requests("token").size(), 1u) << knobs;

    age_token(server.mcp_url(), 1);  // 29 s left
    auto refreshed = authorize(server.challenge(), server.mcp_url());
    ASSERT_TRUE(refreshed) << knobs << ": " << gateway_error_display(refreshed.error());
    const bool rejected = !std::string(knobs).empty();
    const auto tokens = server.requests("token");
    // An accepted refresh makes two requests: the first code exchange and the refresh. A rejected
    // one makes three, because the run then goes through the browser and exchanges a second code
    // instead of failing.
    ASSERT_EQ(tokens.size(), rejected ? 3u : 2u) << knobs;
    EXPECT_EQ(tokens[1]["grant"], "refresh_token");
    if (rejected) {
      EXPECT_EQ(tokens[2]["grant"], "authorization_code");
    }
    EXPECT_EQ(user.opened(), rejected ? 2 : 1) << knobs;
    EXPECT_NE(stored(server.mcp_url())->token_response->access_token, before);
    EXPECT_EQ(call_whoami(server.mcp_url(), *refreshed), "an authorized client");
  }
}

// The fake's token endpoint takes one method and refuses the others.
TEST_F(OAuthFlowTest, AConfidentialClientsSecretIsKeptSealedAndServesTheExchangeAndEveryRefresh) {
  // The fake refuses any other method than the one given to it, so a run can succeed only if the
  // client uses the method it was registered with.
  for (const char* method : {"client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    FakeOAuthServer server("", {{"OAUTH_TOKEN_AUTH", method}});
    auto& user = browser();
    auto first = authorize(server.challenge(), server.mcp_url());
    ASSERT_TRUE(first) << gateway_error_display(first.error());

    // Read back whole; at rest neither the secret nor the token is in the text.
    const auto credentials = stored(server.mcp_url()).value();
    ASSERT_TRUE(credentials.client_secret);
    // The secret contains + and /, which form encoding has to escape; a bare + in a form body
    // would be read as a space.
    EXPECT_EQ(credentials.client_secret->rfind("secret+/", 0), 0u);
    EXPECT_EQ(credentials.token_endpoint_auth_method, method);
    const std::string text = stored_text(server.mcp_url());
    EXPECT_FALSE(json::parse(text));
    EXPECT_EQ(text.find(*credentials.client_secret), std::string::npos);

    // Leaves 29 s of the 3600 s, just under the 30 s at which a token is still used unchanged, so
    // the next run refreshes.
    age_token(server.mcp_url(), 3600 - 29);
    const auto tokens = refreshing_run(server);
    ASSERT_EQ(tokens.size(), 2u);
    // Covers the code exchange and the refresh alike. The refresh works from the stored record, so
    // this also shows that secret and method survive being saved and loaded.
    for (const auto& token : tokens) EXPECT_EQ(token["auth"], method);
    EXPECT_EQ(user.opened(), 1);
    // Saving the refreshed token rewrites the record, and the secret must still be there for the
    // refresh after this one.
    EXPECT_EQ(stored(server.mcp_url())->client_secret, credentials.client_secret);
  }
}

TEST_F(OAuthFlowTest, ARecordOfABuildThatKeptNoSecretStillRefreshes) {
  FakeOAuthServer server;  // takes "none" only
  auto& user = browser();
  ASSERT_TRUE(authorize(server.challenge(), server.mcp_url()));
  // Keeps the values of a real run, because the handwritten record below needs a client id and
  // refresh token that this server knows.
  const auto now = stored(server.mcp_url()).value();
  // The record as builds before secrets wrote it, its token all but spent.
  store_text(server.mcp_url(),
             R"({"client_id":")" + now.client_id + R"(","token_response":{"access_token":")" +
                 now.token_response->access_token + R"(","token_type":"bearer","expires_in":3600,"refresh_token":")" +
                 now.token_response->refresh_token.value() + R"("},"granted_scopes":[],"token_received_at":)" +
                 std::to_string(*now.token_received_at - 3600) + R"(,"issuer":")" + *now.issuer + R"("})");
  // Loading the older form has to succeed with both fields absent. The receipt time was moved back
  // by the full 3600 s lifetime, so no seconds are left and the next run must refresh.
  const auto old = stored(server.mcp_url()).value();
  EXPECT_FALSE(old.client_secret || old.token_endpoint_auth_method);

  const auto tokens = refreshing_run(server);
  ASSERT_EQ(tokens.size(), 2u);
  // With no method on record, the refresh sends no client authentication.
  EXPECT_EQ(tokens[1]["auth"], "none");
  EXPECT_EQ(user.opened(), 1);
  // The refresh has written the record anew. It must not invent a secret or a method that the
  // older record never had, while the token itself has to change.
  const auto after = stored(server.mcp_url()).value();
  EXPECT_FALSE(after.client_secret || after.token_endpoint_auth_method);
  EXPECT_NE(after.token_response->access_token, now.token_response->access_token);
}

// Servers of the MCP revision 2025-03-26 publish no protected-resource metadata.
TEST_F(OAuthFlowTest, AServerOfTheRevision20250326IsAuthorizedAtItsOrigin) {
  for (const char* knobs : {"legacy-metadata", "legacy-defaults"}) {
    SCOPED_TRACE(knobs);
    FakeOAuthServer server(knobs, {{"OAUTH_TOKEN_AUTH", "client_secret_basic"}});
    auto& user = browser();
    // The challenge names no resource_metadata, so the flow gets no pointer to the metadata and
    // has to start from the server's own URL.
    const std::string challenge = "Bearer error=\"invalid_token\"";
    auto first = authorize(challenge, server.mcp_url());
    ASSERT_TRUE(first) << gateway_error_display(first.error());
    EXPECT_EQ(call_whoami(server.mcp_url(), *first), "an authorized client");
    EXPECT_EQ(user.pages().at(0), kCallbackSuccessPage);
    EXPECT_EQ(server.requests("register").at(0)["body"]["client_name"], "QuillMesh");

    // Stored credentials are found again with or without the challenge, so a later run needs
    // neither the browser nor a token request.
    for (const auto& header : {std::optional<std::string>(challenge), std::optional<std::string>()}) {
      auto again = authorize(header, server.mcp_url());
      ASSERT_TRUE(again) << gateway_error_display(again.error());
      EXPECT_EQ(call_whoami(server.mcp_url(), *again), "an authorized client");
    }
    EXPECT_EQ(user.opened(), 1);
    EXPECT_EQ(server.requests("token").size(), 1u);
  }
}

TEST_F(OAuthFlowTest, CredentialsWithoutLifetimeOrReceiptAreUsedAsTheyAre) {
  FakeOAuthServer server;
  browser();
  ASSERT_TRUE(authorize(server.challenge(), server.mcp_url()));
  auto credentials = stored(server.mcp_url()).value();
  credentials.token_received_at = 1;  // long ago, but the lifetime is unknown
  // Only the lifetime is removed; the receipt time stays, set to 1. With the 3600 s lifetime the
  // token would have run out at 3601, far before now_, so the missing lifetime alone keeps it in
  // use.
  credentials.token_response->expires_in.reset();
  ASSERT_TRUE(run(db_->save_oauth_credentials(server.mcp_url(), credentials)));
  ASSERT_TRUE(authorize(server.challenge(), server.mcp_url()));
  EXPECT_EQ(server.requests("token").size(), 1u);
}

TEST_F(OAuthFlowTest, DenialAndNoAnswerInTime) {
  {
    // A refusal still comes back through the callback, so the user sees the failure page, the
    // server's reason ends up in the error, and no credentials are stored.
    FakeOAuthServer server("deny");
    auto& user = browser();
    auto denied = authorize(server.challenge(), server.mcp_url());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), GatewayError::auth("Authorization was rejected: The user said no"));
    EXPECT_EQ(user.pages().at(0), kCallbackFailurePage);
    EXPECT_FALSE(stored(server.mcp_url()));
  }
  {
    FakeOAuthServer server("stall-authorize");
    // The short timeout replaces the default of kDeadline, because this server never lets the
    // browser reach the callback. The error is of the timeout kind, not the auth kind used for a
    // refusal.
    browser(300ms);
    auto late = authorize(server.challenge(), server.mcp_url());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), GatewayError::timeout("Timed out waiting for OAuth authorization. Please try again."));
  }
}

TEST_F(OAuthFlowTest, FailuresNameTheirStep) {
  // URL, header and expected text are functions because they depend on the server's address, which
  // is known only once the loop has started one.
  struct Case {
    const char* knobs;
    std::function<void(OAuthFlowTest&, const FakeOAuthServer&, test::FollowingBrowser&)> prepare;
    std::function<std::string(const FakeOAuthServer&)> url;
    std::function<std::optional<std::string>(const FakeOAuthServer&)> header;
    std::function<std::string(const FakeOAuthServer&)> text;
  };
  auto mcp_url = [](const FakeOAuthServer& s) { return s.mcp_url(); };
  auto challenge = [](const FakeOAuthServer& s) { return std::optional<std::string>(s.challenge()); };
  auto nothing = [](OAuthFlowTest&, const FakeOAuthServer&, test::FollowingBrowser&) {};
  const Case cases[] = {
      {"", nothing, [](const FakeOAuthServer&) { return std::string("not a url"); }, challenge,
       [](const FakeOAuthServer&) {
         return std::string("Could not initialize OAuth: URL parse error: not an absolute http or https URL: not a url");
       }},
      {"", nothing, mcp_url,
       [](const FakeOAuthServer& s) { return std::optional<std::string>("Bearer resource_metadata=\"" + s.base() + "/nothing\""); },
       [](const FakeOAuthServer& s) {
         // A challenge that names a metadata URL is binding: when that URL answers 404 the run
         // fails, rather than searching the well-known places as it does without a challenge.
         return "Could not discover OAuth metadata: Metadata error: the protected resource metadata at " + s.base() +
                "/nothing answered HTTP 404";
       }},
      {"",
       [](OAuthFlowTest& t, const FakeOAuthServer& s, test::FollowingBrowser&) {
         // A valid row is saved first, because the UPDATE below can only change a row that exists.
         // The replacement {} is read as plain JSON and fails for want of client_id, so the run
         // stops at loading and never reaches the browser.
         ASSERT_TRUE(t.run(t.db_->save_oauth_credentials(s.mcp_url(), OAuthCredentials{.client_id = "c"})));
         sqlite3* raw = nullptr;
         sqlite3_open((t.dir_.path() / "database" / "gateway.db").string().c_str(), &raw);
         sqlite3_exec(raw, "UPDATE oauth_credentials SET credentials = '{}'", nullptr, nullptr, nullptr);
         sqlite3_close(raw);
       },
       mcp_url, challenge,
       [](const FakeOAuthServer& s) {
         return "Could not load OAuth credentials: OAuth credential store failed: Database: Query execution error: "
                "Stored OAuth credentials for " +
                url_hash(s.mcp_url()) + " are invalid: missing field `client_id`";
       }},
      {"redirect-token",
       [](OAuthFlowTest& t, const FakeOAuthServer& s, test::FollowingBrowser&) {
         // Received at 1 with a lifetime of 60 s, the token ran out at 61, so the run has to
         // refresh first. A redirect from the token endpoint ends the run with an error, unlike a
         // rejected refresh, which falls back to the browser.
         OAuthCredentials old{.client_id = "c", .token_received_at = 1};
         old.token_response = OAuthTokenResponse{.access_token = "a", .token_type = "bearer", .expires_in = 60,
                                                 .refresh_token = "r"};
         ASSERT_TRUE(t.run(t.db_->save_oauth_credentials(s.mcp_url(), old)));
       },
       mcp_url, challenge,
       [](const FakeOAuthServer&) {
         return std::string(
             "Could not refresh OAuth credentials: OAuth token refresh failed: the token endpoint answered with a "
             "redirect (HTTP 307), which is not followed");
       }},
      {"no-s256", nothing, mcp_url, challenge,
       [](const FakeOAuthServer&) {
         return std::string(
             "Could not start OAuth authorization: Authorization server does not support the required PKCE code "
             "challenge method (S256)");
       }},
      {"",
       [](OAuthFlowTest&, const FakeOAuthServer&, test::FollowingBrowser& b) { b.failure = "no display"; },
       mcp_url, challenge,
       [](const FakeOAuthServer&) {
         return std::string("Could not open the system browser for OAuth authorization: no display");
       }},
      {"wrong-iss", nothing, mcp_url, challenge,
       [](const FakeOAuthServer& s) {
         // The expected issuer is the one from discovery. An answer that names another issuer is
         // refused even though the browser came back.
         return "OAuth authorization failed: Authorization server issuer mismatch: expected " + s.base() +
                ", received http://127.0.0.1:1/other";
       }},
  };
  for (const auto& c : cases) {
    FakeOAuthServer server(c.knobs);
    auto& user = browser();
    // Runs after browser(), so that it can change the new browser, and before authorize(), so that
    // a stored row is already in place.
    c.prepare(*this, server, user);
    auto failed = authorize(c.header(server), c.url(server));
    ASSERT_FALSE(failed) << c.text(server);
    EXPECT_EQ(failed.error(), GatewayError::auth(c.text(server)));
    // Removes what the case stored, so that no later case can start from its credentials.
    run(db_->delete_oauth_credentials(url_hash(server.mcp_url())));
  }
}

TEST_F(OAuthFlowTest, TwoRunsForOneUrlWaitForEachOtherTheSecondNeedsNoBrowser) {
  FakeOAuthServer server;
  auto& user = browser();
  // Keeps whichever run comes first in the browser for a while, so the other one arrives before
  // any credentials are stored. The checks hold no matter which thread wins.
  user.delay = 300ms;
  Result<Manager> other = unexpected(GatewayError::auth("not run"));
  std::thread second([&] { other = authorize(server.challenge(), server.mcp_url()); });
  auto first = authorize(server.challenge(), server.mcp_url());
  // Joining comes before other is read, since the thread writes to it.
  second.join();
  ASSERT_TRUE(first) << gateway_error_display(first.error());
  ASSERT_TRUE(other) << gateway_error_display(other.error());
  // One page and one registration for two successful runs: the later run waited and then found the
  // credentials that the earlier one had stored.
  EXPECT_EQ(user.opened(), 1);
  EXPECT_EQ(server.requests("register").size(), 1u);
}

TEST_F(OAuthFlowTest, RunsForTwoUrlsDoNotWaitForEachOther) {
  FakeOAuthServer slow;
  FakeOAuthServer quick;
  auto& user = browser();
  // Holds only pages whose address contains the slow server's base, so the quick run can use the
  // same browser unhindered.
  user.hold_if_contains = slow.base();
  Result<Manager> held = unexpected(GatewayError::auth("not run"));
  std::thread first([&] { held = authorize(slow.challenge(), slow.mcp_url()); });
  // The quick run may start only once the slow one is known to be waiting in the browser.
  // Otherwise it could finish first and the test would show nothing about waiting.
  ASSERT_TRUE(qm::test::wait_until([&] { return user.opened() >= 1; }, "the slow run's page in the browser"));
  // The slow run waits in the browser; the other URL goes through meanwhile.
  auto done = run(async::with_timeout(authorize_with_oauth(quick.challenge(), quick.mcp_url(), db_, settings_),
                                      qm::test::kDeadline));
  // The outer value is empty when the deadline has passed, which is how a wait for the slow run
  // would show; the inner one is the flow's own result.
  ASSERT_TRUE(done && *done);
  user.hold->notify_one();
  first.join();
  ASSERT_TRUE(held) << gateway_error_display(held.error());
}

TEST_F(OAuthFlowTest, AnAbandonedRunStopsItsServerAndReleasesItsLock) {
  FakeOAuthServer server;
  auto& user = browser();
  user.hold_if_contains = server.base();  // the user never comes back
  // The caller goes away once the page is in the browser.
  const auto abandoned =
      abandon_once_opened(authorize_with_oauth(server.challenge(), server.mcp_url(), db_, settings_), user);
  // Empty means that the flow had not ended by itself before it was aborted.
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(user.opened(), 1);
  const auto registered_redirect = server.requests("register").at(0)["body"]["redirect_uris"][0].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(registered_redirect.substr(registered_redirect.rfind(':') + 1)));
  ASSERT_TRUE(qm::test::wait_until([&] { return !qm::test::port_accepts(port); }, "the callback server to stop"));
  // The next page must not be held, or the second run would wait in the browser as well.
  user.hold_if_contains.reset();
  // A lock left behind by the abandoned run would block this one for good; the timeout turns that
  // into a failed check instead of a hanging test.
  auto again = run(async::with_timeout(authorize_with_oauth(server.challenge(), server.mcp_url(), db_, settings_),
                                       qm::test::kDeadline));
  ASSERT_TRUE(again && *again);
  // A second page is expected, because the abandoned run ended before it had a token to store.
  EXPECT_EQ(user.opened(), 2);
  run(user.finish());
}

}  // namespace
}  // namespace qm::gateway
