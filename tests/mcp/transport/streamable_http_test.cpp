/*
 * Drives whole client sessions over the streamable HTTP transport against a fake server, and
 * judges them by what the client returns and by what the server recorded. Environment variables
 * pick the server's behaviour: FAKE_SCENARIO names the case and FAKE_RECORD the file for its
 * requests. connect() runs the handshake and hands back a running client or the reason there is
 * none, and requests() reads the record back. A test that looks at the traffic has to pass record_
 * as FAKE_RECORD, and one that does so for several scenarios removes the file before each.
 */
#include "mcp/transport/streamable_http.hpp"

#include "core/json/reader.hpp"
#include "mcp/client_service.hpp"
#include "../mcp_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;
using test::Env;

// An HTTP client that adds an access token to every request, as an
// authorizing client does.
class BearerClient : public HttpClient {
 public:
  BearerClient(std::shared_ptr<HttpClient> inner, std::string token) : inner_(std::move(inner)), token_(std::move(token)) {}
  async::Task<Expected<HttpResponse, TransportError>> send(HttpRequest request) override {
    // Set before the request is moved on: after the next line it belongs to inner_.
    request.headers.set("Authorization", "Bearer " + token_);
    co_return co_await inner_->send(std::move(request));
  }

 private:
  std::shared_ptr<HttpClient> inner_;
  std::string token_;
};

// Each test has its own handler, folder and record, while the runtime is shared by the whole test
// process. Servers and clients are locals of the test bodies, so they are destroyed before
// TearDown() checks that no child process is left.
class StreamableHttpTest : public test::AsyncTest {
 protected:
  // Blocks the test's thread until the handshake has succeeded or failed. A failure comes back as
  // a value, so tests can examine its kind and cause.
  Expected<std::shared_ptr<RunningClient>, InitializeError> connect(const std::string& url,
                                                                    std::shared_ptr<HttpClient> http = nullptr,
                                                                    ClientOptions client_options = {},
                                                                    Limits limits = {}) {
    StreamableHttpOptions options;
    options.url = url;
    options.limits = limits;
    // Without a client of the caller's, every connection gets a new one, so no two sessions made
    // this way share an HttpClient.
    options.http = http ? std::move(http) : make_http_client(runtime_.executor());
    options.reconnect_delay = 50ms;
    // The transport takes the options, and with them the HTTP client; handler_ stays with the
    // fixture too, so a test can look at what arrived while the session runs.
    return run(serve_client(handler_, make_streamable_http_transport(runtime_.executor(), std::move(options)),
                            client_options));
  }

  // The HTTP requests the fake server recorded.
  std::vector<json::Value> requests() {
    // The record is read anew on each call, which lets wait_until() poll this for requests still
    // to come. Entries without "http" are not requests and are dropped; the rest keep their order,
    // on which front() and back() in the tests rely.
    std::vector<json::Value> out;
    for (auto& entry : test::read_record(record_)) {
      if (entry.contains("http")) out.push_back(std::move(entry));
    }
    return out;
  }

  std::shared_ptr<test::RecordingHandler> handler_ = std::make_shared<test::RecordingHandler>();
  test::TempDir dir_;
  // Must stay declared after dir_, since members are initialized in order of declaration and this
  // path is built from that folder.
  std::string record_ = (dir_ / "record.jsonl").string();
};

// Runs one session per scenario from handshake to release, then checks the headers of every
// request it made.
TEST_F(StreamableHttpTest, CarriesTheSessionAndTheProtocolVersion) {
  for (const char* scenario : {"", "sse"}) {
    // Both rounds use the same path. A DELETE left over from the first could end the second
    // round's wait before its own session was deleted.
    std::filesystem::remove(record_);
    auto server = test::fake_http_server({{"FAKE_SCENARIO", scenario}, {"FAKE_RECORD", record_}});
    {
      auto client = connect(server.url());
      ASSERT_TRUE(client) << client.error().to_string();
      auto echoed = run((*client)->call_tool("echo", json::Value{{"message", "over http"}}));
      ASSERT_TRUE(echoed) << echoed.error().to_string();
      EXPECT_EQ((*echoed)["content"][0]["text"], "over http");
      auto tools = run((*client)->list_all_tools());
      ASSERT_TRUE(tools);
      EXPECT_EQ(tools->size(), 4u);
    }
    // Released: the session is deleted.
    ASSERT_TRUE(test::wait_until([&] { return !requests().empty() && requests().back()["http"] == "DELETE"; },
                                 "the session's DELETE"));
    // Taken only once the DELETE is the last entry, so the checks below cover the session to its
    // end.
    const auto seen = requests();
    EXPECT_EQ(seen.front()["http"], "POST");
    // The first POST is the initialize request. The session id and the protocol version are
    // settled by its answer, so it can carry neither.
    EXPECT_EQ(seen.front()["session"], nullptr);
    EXPECT_EQ(seen.front()["version"], nullptr);
    EXPECT_EQ(seen.front()["accept"], "application/json, text/event-stream");
    bool saw_get = false;
    // Starts at 1 to leave out that first request; everything later, the GET and the DELETE
    // included, must carry both headers.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["session"], "fake-session-1") << i;
      EXPECT_EQ(seen[i]["version"], "2025-11-25") << i;
      if (seen[i]["http"] == "GET") {
        saw_get = true;
        EXPECT_EQ(seen[i]["accept"], "text/event-stream");
      }
    }
    EXPECT_TRUE(saw_get) << scenario;
  }
}

// Covers both ways a server can speak up unasked: on the stream that answers a POST, and on the
// stream the client opened with GET.
TEST_F(StreamableHttpTest, ServerMessagesArriveOnTheStreams) {
  // A ping inside the initialize request's event stream, a notification on the GET stream.
  auto server = test::fake_http_server({{"FAKE_SCENARIO", "ping-before-init"}});
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().to_string();
  // An empty result is what a ping is answered with. Finding it in the instructions shows that the
  // client replied while its initialize was still pending.
  EXPECT_EQ((*client)->peer_info()->instructions, R"({"result":{}})");
  ASSERT_TRUE(run((*client)->call_tool("notify", json::Value::object())));
  // The notification travels on another stream than the call's answer, so it may arrive after the
  // call has returned and has to be waited for.
  ASSERT_TRUE(handler_->wait_for(1));
  EXPECT_EQ(handler_->entries()[0].kind, "tool_list_changed");
}

// A session holds two connections, its GET stream's and one for its POSTs
// in turn: a 202 (notifications/initialized) leaves its connection open for
// the next request rather than have each request connect anew.
TEST_F(StreamableHttpTest, ASessionPostsOverOneConnectionBesideItsStream) {
  for (const char* scenario : {"", "sse"}) {
    SCOPED_TRACE(scenario);
    std::filesystem::remove(record_);
    // A fresh handler starts with no entries. With the old one, wait_for(1) would be met by the
    // first round's notification and prove nothing about this round's stream.
    handler_ = std::make_shared<test::RecordingHandler>();
    auto server = test::fake_http_server({{"FAKE_SCENARIO", scenario}, {"FAKE_RECORD", record_}});
    auto client = connect(server.url());
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(run((*client)->call_tool("echo", json::Value{{"message", "one"}})));
    // Its notification comes on the GET stream, so the stream is open once it is in.
    ASSERT_TRUE(run((*client)->call_tool("notify", json::Value::object())));
    ASSERT_TRUE(handler_->wait_for(1));
    ASSERT_TRUE(run((*client)->list_all_tools()));
    // Requests sent over one connection share a port, so the number of distinct ports stands for
    // the number of connections.
    std::set<std::int64_t> ports;
    int posts = 0;
    for (const auto& request : requests()) {
      ports.insert(request["port"].get<std::int64_t>());
      if (request["http"] == "POST") ++posts;
    }
    EXPECT_EQ(posts, 5);  // initialize, notifications/initialized, two calls, the listing
    // The five POSTs and the GET are six requests. Connecting anew for each could show up to six
    // ports, while reuse leaves one for the stream and one for the POSTs.
    EXPECT_LE(ports.size(), 2u);
  }
}

TEST_F(StreamableHttpTest, AStreamThatEndsBeforeTheAnswerIsResumed) {
  auto server = test::fake_http_server({{"FAKE_SCENARIO", "sse-resume,no-get"}, {"FAKE_RECORD", record_}});
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().to_string();
  auto echoed = run((*client)->call_tool("echo", json::Value{{"message", "resumed"}}));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ((*echoed)["content"][0]["text"], "resumed");
  bool resumed = false;
  // A resumption is a GET that names the last event seen. The && binds tighter than |=, so both
  // conditions must hold for the same request, and one match is enough.
  for (const auto& request : requests()) resumed |= request["http"] == "GET" && request["lastEventId"] == "e1";
  EXPECT_TRUE(resumed);
}

// A server that ends the call's stream after a priming event (an id and a
// retry time, no data) and answers on the resumed stream, which it keeps
// open: the call is answered once the answer has passed.
TEST_F(StreamableHttpTest, AnAnswerOnAResumedStreamThatStaysOpenSettlesTheCall) {
  auto server = test::fake_http_server({{"FAKE_SCENARIO", "sse-retry"}, {"FAKE_RECORD", record_}});
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().to_string();
  // The second call is made after the first was answered on a stream that stays open, so it also
  // shows that such a stream does not hold up later calls.
  for (const char* text : {"first", "second"}) {
    // Two results are nested here: the outer one is empty if the deadline passed, the inner one
    // holds the call's answer or error. Hence the two checks and the double dereference below.
    auto echoed =
        run(async::with_timeout((*client)->call_tool("echo", json::Value{{"message", text}}), test::kDeadline));
    ASSERT_TRUE(echoed) << "the call was not answered";
    ASSERT_TRUE(*echoed) << echoed->error().to_string();
    EXPECT_EQ((**echoed)["content"][0]["text"], text);
  }
  std::set<std::string> resumed;
  for (const auto& request : requests()) {
    // The server's own GET stream is opened without a last event id, so requiring a string keeps
    // it out of the count.
    if (request["http"] == "GET" && request["lastEventId"].is_string()) resumed.insert(request["lastEventId"]);
  }
  // One distinct id per call. Being a set, it does not count a repeated resumption from the same
  // event twice.
  EXPECT_EQ(resumed.size(), 2u);
}

// An answer that comes on the server's own GET stream settles its call,
// though the call's stream then ends without it.
TEST_F(StreamableHttpTest, AnAnswerOnTheServersOwnStreamSettlesTheCall) {
  auto server = test::fake_http_server({{"FAKE_SCENARIO", "answer-on-get"}, {"FAKE_RECORD", record_}});
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().to_string();
  auto stream_open = [&] {
    for (const auto& request : requests()) {
      if (request["http"] == "GET") return true;
    }
    return false;
  };
  // The call may only start once this stream is open, because its answer is to come there.
  ASSERT_TRUE(test::wait_until(stream_open, "the GET stream"));
  auto echoed =
      run(async::with_timeout((*client)->call_tool("echo", json::Value{{"message", "on get"}}), test::kDeadline));
  ASSERT_TRUE(echoed) << "the call was not answered";
  ASSERT_TRUE(*echoed) << echoed->error().to_string();
  EXPECT_EQ((**echoed)["content"][0]["text"], "on get");
}

// An answer too large to keep, or not JSON, answers its call with an error
// that says so, as a JSON body or as an event; the session goes on.
TEST_F(StreamableHttpTest, AnAnswerThatCannotBeReadIsAnErrorAndTheSessionGoesOn) {
  Limits limits;
  // Small enough for the 5000 bytes asked of "big" to exceed it, yet large enough for the
  // handshake and the echo replies to pass.
  limits.max_message_bytes = 1000;
  for (const char* scenario : {"", "sse"}) {
    SCOPED_TRACE(scenario);
    auto server = test::fake_http_server({{"FAKE_SCENARIO", scenario}});
    auto client = connect(server.url(), nullptr, {}, limits);
    ASSERT_TRUE(client) << client.error().to_string();
    const struct {
      const char* tool;
      json::Value arguments;
      const char* message;
    } cases[] = {
        {"big", json::Value{{"bytes", 5000}}, "the server's reply is larger than 1000 bytes"},
        {"garbled", json::Value::object(), "the server sent a reply that is not JSON"},
    };
    for (const auto& c : cases) {
      auto called = run((*client)->call_tool(c.tool, c.arguments));
      ASSERT_FALSE(called) << c.tool;
      // Error data means that the failure reached the caller as a JSON-RPC error answering this
      // one call.
      ASSERT_NE(called.error().error_data(), nullptr) << called.error().to_string();
      EXPECT_EQ(called.error().error_data()->code, kInternalError);
      EXPECT_EQ(called.error().error_data()->message, c.message);
      // Repeated after each bad answer, on the same client, so a session that broke down would be
      // noticed right at the case that broke it.
      auto echoed = run((*client)->call_tool("echo", json::Value{{"message", "still here"}}));
      ASSERT_TRUE(echoed) << echoed.error().to_string();
      EXPECT_EQ((*echoed)["content"][0]["text"], "still here");
    }
  }
}

TEST_F(StreamableHttpTest, A401IsAnAuthorizationDemand) {
  const std::string challenge = R"(Bearer resource_metadata="http://127.0.0.1/.well-known/oauth-protected-resource")";
  const struct {
    std::optional<std::string> header;
  } cases[] = {{challenge}, {std::string()}, {std::nullopt}};
  for (const auto& c : cases) {
    Env env{{"FAKE_SCENARIO", "unauthorized"}, {"FAKE_TOKEN", "t0k"}};
    // For std::nullopt the variable is left out altogether, which is how the server is told to
    // send its 401 without the header.
    if (c.header) env.emplace_back("FAKE_WWW_AUTHENTICATE", *c.header);
    auto server = test::fake_http_server(env);
    auto refused = connect(server.url());
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), InitializeError::Kind::TransportSend);
    const auto* cause = refused.error().transport_error();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), TransportError::Kind::AuthRequired);
    // Compares optionals, so a missing header must come back as no value, not as a string of some
    // kind.
    EXPECT_EQ(cause->www_authenticate(), c.header);
  }
}

TEST_F(StreamableHttpTest, TheAuthorizedFormSendsTheSameInitialize) {
  auto server = test::fake_http_server(
      {{"FAKE_SCENARIO", "unauthorized"}, {"FAKE_TOKEN", "t0k"}, {"FAKE_RECORD", record_}});
  // Sent without a token and therefore refused, but recorded all the same; it is the first of the
  // two initializes compared below.
  ASSERT_FALSE(connect(server.url()));
  auto authorized = connect(server.url(), std::make_shared<BearerClient>(make_http_client(runtime_.executor()), "t0k"));
  ASSERT_TRUE(authorized) << authorized.error().to_string();

  // Both attempts put the same initialize on the wire; only the second carries the token.
  std::vector<json::Value> initializes;
  for (const auto& request : requests()) {
    // Not every request has a JSON object for a body, so that is checked before its method is
    // looked up.
    if (request["body"].is_object() && request["body"].value("method", "") == "initialize") initializes.push_back(request);
  }
  ASSERT_EQ(initializes.size(), 2u);
  EXPECT_EQ(initializes[0]["body"]["params"], handler_->client_info());
  EXPECT_EQ(initializes[1]["body"]["params"], initializes[0]["body"]["params"]);
  EXPECT_EQ(initializes[0]["authorization"], nullptr);
  EXPECT_EQ(initializes[1]["authorization"], "Bearer t0k");
  for (const auto& request : requests()) {
    // Whole entries are compared, which exempts just the refused request: the second initialize
    // differs from it at least in its authorization.
    if (request != initializes[0]) {
      EXPECT_EQ(request["authorization"], "Bearer t0k");
    }
  }
}

TEST_F(StreamableHttpTest, AnInitializeThatNeverComesTimesOut) {
  auto server = test::fake_http_server({{"FAKE_SCENARIO", "no-init"}});
  ClientOptions quick;
  // Cuts the wait for a server that stays silent; the same 300 ms must then appear in the error's
  // text.
  quick.initialize_timeout = 300ms;
  auto silent = connect(server.url(), nullptr, quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "No initialize result within 300 ms");
}

TEST_F(StreamableHttpTest, AnUnreachableServerIsATransportFailure) {
  // free_port() has released the port again, so nothing listens there and the connection is
  // refused.
  auto refused = connect("http://127.0.0.1:" + std::to_string(test::free_port()) + "/mcp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), InitializeError::Kind::TransportSend);
  // A 401 is a TransportSend failure as well; only the cause's kind, Io here and AuthRequired
  // there, tells the two apart.
  EXPECT_EQ(refused.error().transport_error()->kind(), TransportError::Kind::Io);
}

}  // namespace
}  // namespace qm::mcp
