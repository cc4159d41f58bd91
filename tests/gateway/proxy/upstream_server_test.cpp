/*
 * Exercises UpstreamServer from its configuration record to a connected client, and the way
 * requests, notifications and failures pass through it. Most tests build a record, connect through
 * the fixture, which turns the outcome into text, and then compare results together with log
 * messages. Servers run as child processes over stdio or as local HTTP fakes. Requests need a
 * successful connect first; without a client they fail with an error of their own. The final test
 * needs no server and sorts handshake errors into demands for authorization and other failures.
 */
#include "gateway/proxy/upstream_server.hpp"

#include "core/json/reader.hpp"
#include "core/log_capture.hpp"
#include "gateway/proxy/upstream_client_handler.hpp"
#include "mcp/mcp_support.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;

using qm::test::parse_json;

// An argument that is left out stays nullopt in the record, which is how the tests get a server
// with no command or no URL.
ServerRecord configured_record(std::string transport, std::optional<std::string> command = std::nullopt,
                               std::optional<std::string> url = std::nullopt) {
  ServerRecord out;
  out.id = "server-1";
  out.name = "test";
  out.transport = std::move(transport);
  out.command = std::move(command);
  out.url = std::move(url);
  return out;
}

// The quotes keep a script path with spaces together as one shell word; the path itself must not
// contain a single quote.
std::string fake_stdio_command() { return "node '" + qm::test::fake_server_script().string() + "' stdio"; }

class UpstreamServerTest : public qm::test::AsyncTest {
 protected:
  // The connect's outcome as "Kind: text", or "ok".
  std::string connect(UpstreamServer& server) {
    auto done = run(connect_upstream_server(server));
    return done ? "ok" : gateway_error_display(done.error());
  }

  // A server whose notifications go to the queue the test reads.
  UpstreamServer with_queue(ServerRecord config) {
    UpstreamServer server(std::move(config), nullptr);
    auto [sender, receiver] = async::channel<TaggedNotification>(kNotificationQueueCapacity);
    // Has to be in place before the connect, so that notifications sent right after the handshake
    // find the queue.
    server.notifications = std::move(sender);
    // Replaces any receiver from an earlier call, so a test can read from one such server at a
    // time.
    queue_.emplace(std::move(receiver));
    return server;
  }

  qm::test::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it: members are initialised in the
  // order of their declaration.
  std::string record_ = (dir_ / "record.jsonl").string();
  std::optional<async::Receiver<TaggedNotification>> queue_;
};

TEST_F(UpstreamServerTest, ConfigurationFailures) {
  // Transport names must match exactly. The first two records have the URL or command they would
  // need, so the capital letters alone cause the refusal.
  const struct {
    ServerRecord config;
    const char* error;
  } cases[] = {
      {configured_record("HTTP", std::nullopt, "http://127.0.0.1:1/"), "Configuration error: Unsupported transport type: HTTP"},
      {configured_record("Stdio", "true"), "Configuration error: Unsupported transport type: Stdio"},
      {configured_record("stdio"), "Configuration error: Command not defined in server configuration"},
      {configured_record("http"), "Configuration error: URL not defined in server configuration"},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    UpstreamServer server(c.config, nullptr);
    EXPECT_EQ(connect(server), c.error);
    EXPECT_FALSE(server.client);
  }
  // Even the record with transport http leaves no "Connecting" message, so the missing URL is
  // noticed before any attempt is announced.
  EXPECT_TRUE(capture->messages("system:server").empty());
}

TEST_F(UpstreamServerTest, AStdioServerGetsTheGatewaysHandshakeAndItsEnvironment) {
  auto config = configured_record("stdio", fake_stdio_command());
  // The fake server writes what it receives to this file. Finding messages there later also proves
  // that the child process got its environment.
  config.env = EnvMap{{"FAKE_RECORD", record_}};
  UpstreamServer server(config, nullptr);
  ASSERT_EQ(connect(server), "ok");
  ASSERT_TRUE(server.client);
  EXPECT_TRUE(server.capabilities.tools.has_value());
  EXPECT_TRUE(server.capabilities.resources->subscribe.value_or(false));
  ASSERT_TRUE(run(server.client->request("ping", std::nullopt)));  // the server has read all before it

  const auto received = qm::test::read_record(record_);
  // The ping may have been recorded as well, so two is a lower bound. It protects the two index
  // accesses below.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0]["method"], "initialize");
  EXPECT_EQ(received[0]["params"],
            parse_json(R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"quillmesh","version":"0.1.0"}})"));
  EXPECT_EQ(received[1]["method"], "notifications/initialized");
}

TEST_F(UpstreamServerTest, StdioFailuresNameTheHandshake) {
  // An empty command still counts as defined: it gets past the configuration check and fails in
  // the handshake, unlike a record whose command is nullopt.
  const struct {
    std::string command;
    qm::test::Env env;
    const char* error_start;
  } cases[] = {
      {"", {}, "Server error: Failed to initialize client: "},
      {"exit 3", {}, "Server error: Failed to initialize client: "},
      {fake_stdio_command(), {{"FAKE_SCENARIO", "init-error"}},
       "Server error: Failed to initialize client: The server refused to initialize: Mcp error: -32602: "
       "Unsupported protocol version"},
  };
  for (const auto& c : cases) {
    auto config = configured_record("stdio", c.command);
    config.env = EnvMap(c.env.begin(), c.env.end());
    UpstreamServer server(config, nullptr);
    const auto error = connect(server);
    // A search from the back that may start only at position 0 is a test for a prefix. For the
    // first two commands the text after it is left open.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // A failed handshake must not leave the shell or the server running as a child process.
    EXPECT_TRUE(qm::test::wait_no_descendants());
  }
}

TEST_F(UpstreamServerTest, TheUpstreamRequestsAgainstTheReferenceServer) {
  UpstreamServer server = with_queue(configured_record("stdio", qm::test::server_everything_stdio_command() + " 2>/dev/null"));
  ASSERT_EQ(connect(server), "ok");
  // Starts after the connect, so anything logged while connecting stays out of the exact lists
  // below.
  log::ScopedCapture capture;

  auto tools = run(server.list_upstream_tools());
  ASSERT_TRUE(tools) << gateway_error_display(tools.error());
  EXPECT_FALSE(tools->empty());
  ASSERT_TRUE(run(server.list_upstream_prompts()));
  auto resources = run(server.list_upstream_resources());
  ASSERT_TRUE(resources && !resources->empty());
  ASSERT_TRUE(run(server.list_upstream_resource_templates()));
  // Only three of the four listings show up under this target. The one for resources logs to
  // system:server, which the next check covers.
  EXPECT_EQ(capture->messages("mcp:server"),
            (std::vector<std::string>{"Retrieved tools successfully", "Retrieved prompts successfully",
                                      "Retrieved resource templates successfully"}));
  EXPECT_EQ(capture->messages("system:server"), std::vector<std::string>{"Retrieved resources successfully"});
  capture->clear();

  auto echoed = run(server.call_upstream_tool("echo", json::Value{{"message", "hi"}}));
  ASSERT_TRUE(echoed);
  auto prompt = run(server.get_upstream_prompt("simple-prompt", std::nullopt));
  ASSERT_TRUE(prompt);
  // Reads whatever resource the server listed first, so no URI is fixed here. The check above that
  // the list is not empty makes front() valid.
  auto read = run(server.read_upstream_resource(resources->front().uri()));
  ASSERT_TRUE(read);
  EXPECT_EQ(capture->messages("mcp:server"),
            (std::vector<std::string>{"Called tool successfully", "Retrieved prompt successfully",
                                      "Read resource successfully"}));

  // The server says that its tool list changed once it is initialized.
  auto next = run(async::with_timeout(queue_->recv(), qm::test::kDeadline));
  // Two layers to unwrap: the outer one is empty if the deadline passed, the inner one if the
  // queue has ended. Both must hold before the item itself is used.
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((**next).server_id, "server-1");
  EXPECT_EQ((**next).notification.kind, UpstreamNotification::Kind::ToolListChanged);
}

TEST_F(UpstreamServerTest, AFullChannelHoldsBackNeitherAnswersNorOrder) {
  UpstreamServer server = with_queue(configured_record("stdio", fake_stdio_command()));
  ASSERT_EQ(connect(server), "ok");
  // Nobody drains the queue of 100 while 300 notifications come
  // ahead of the answer; then a re-listing asks the same server meanwhile, as
  // the notification pipeline does.
  json::Value flood = json::Value::object();
  flood["count"] = 300;
  // If reading from the server stopped while the queue is full, the answer behind the flood would
  // never be read and this call could not return, because the draining starts only further down.
  auto answered = run(server.call_upstream_tool("flood", std::move(flood)));
  ASSERT_TRUE(answered) << answered.error().to_string();
  auto tools = run(server.list_upstream_tools());
  ASSERT_TRUE(tools);
  // Both answers came while at least 200 of the notifications could not be
  // queued; they come now, in order, and the queue never holds more than its
  // capacity on the way.
  for (int i = 0; i < 300; ++i) {
    ASSERT_LE(queue_->size(), kNotificationQueueCapacity) << i;
    auto next = run(async::with_timeout(queue_->recv(), qm::test::kDeadline));
    ASSERT_TRUE(next && *next) << i;
    // The progress value equals the loop index, so a lost, repeated or reordered notification
    // fails at the first place where it shows. The empty queue after the loop rules out extra
    // ones.
    ASSERT_EQ((**next).notification.params["progress"], i);
  }
  EXPECT_EQ(queue_->size(), 0u);
}

TEST_F(UpstreamServerTest, UpstreamFailuresAreLoggedAndPassedOn) {
  auto config = configured_record("stdio", fake_stdio_command());
  // Makes the fake server hand out the same cursor again. A listing that followed it blindly would
  // never end, so the client has to notice and give up.
  config.env = EnvMap{{"FAKE_PAGING", "repeat"}};
  UpstreamServer server(config, nullptr);
  ASSERT_EQ(connect(server), "ok");
  log::ScopedCapture capture;
  auto missing = run(server.read_upstream_resource("fake://missing"));
  ASSERT_FALSE(missing);
  // The server's own error code reaches the caller unchanged, while the log gets the same error as
  // text behind a short introduction.
  EXPECT_EQ(missing.error().error_data()->code, -32002);
  EXPECT_EQ(capture->messages("mcp:server"),
            std::vector<std::string>{R"(Failed to read resource: Mcp error: -32002: Resource not found({"uri":"fake://missing"}))"});
  capture->clear();
  auto tools = run(server.list_upstream_tools());
  ASSERT_FALSE(tools);
  EXPECT_EQ(gateway_error_display(tools.error()),
            R"(Server error: Failed to retrieve tools: Invalid paging: the server repeated the cursor "same")");
  // Unlike the failed read, a failed listing is not logged here; the returned error is the only
  // trace of it.
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(UpstreamServerTest, WithoutAClientNothingIsSent) {
  // No connect follows, so the client stays empty and each call below has to notice that by
  // itself.
  UpstreamServer server(configured_record("stdio", "true"), nullptr);
  log::ScopedCapture capture;
  // All three calls run while the list is being built, before the loop body looks at the first
  // result. They fit in one list because they share a result type.
  for (auto result : {run(server.call_upstream_tool("t", json::Value::object())),
                      run(server.get_upstream_prompt("p", std::nullopt)), run(server.read_upstream_resource("u"))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Mcp error: -32603: Client is not connected");
  }
  // The same cause comes back in another form: listings return a gateway error, whereas the three
  // requests above return an MCP error with code -32603.
  EXPECT_EQ(gateway_error_display(run(server.list_upstream_tools()).error()), "Server error: Client is not connected");
  EXPECT_EQ(gateway_error_display(run(server.list_upstream_resource_templates()).error()),
            "Server error: Client is not connected");
  // Requests that were never sent leave no log record, in contrast to those that fail at the
  // server.
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(UpstreamServerTest, StreamableHttpAndTheAuthorizationStep) {
  log::ScopedCapture capture;
  {
    // Each block has its own server and fake, which are gone before the next block starts. The one
    // capture is shared, hence the clear between blocks.
    auto fake = qm::test::fake_http_server();
    UpstreamServer server(configured_record("http", std::nullopt, fake.url()), nullptr);
    EXPECT_EQ(connect(server), "ok");
    EXPECT_EQ(capture->messages("system:server"),
              (std::vector<std::string>{"Connecting over Streamable HTTP", "Connected to Streamable HTTP server"}));
  }
  capture->clear();
  {
    // Takes a port that was free a moment ago, so nothing should be listening there and the
    // connection fails.
    UpstreamServer server(configured_record("http", std::nullopt, "http://127.0.0.1:" + std::to_string(qm::test::free_port()) + "/mcp"),
                          nullptr);
    const auto error = connect(server);
    // Only the beginning is compared, because the rest carries the detail of the failed
    // connection.
    EXPECT_EQ(error.rfind("Connection error: Failed to connect over Streamable HTTP: ", 0), 0u) << error;
    // The "Connected" message is missing, which shows that it is written only after a connect has
    // succeeded.
    EXPECT_EQ(capture->messages("system:server"), std::vector<std::string>{"Connecting over Streamable HTTP"});
  }
  capture->clear();
  {
    auto fake = qm::test::fake_http_server({{"FAKE_SCENARIO", "unauthorized"}, {"FAKE_WWW_AUTHENTICATE", "Bearer"}});
    UpstreamServer server(configured_record("http", std::nullopt, fake.url()), nullptr);
    // A demand for authorization with no authorization server behind it: the flow's failure, unchanged.
    EXPECT_EQ(connect(server),
              "Authentication error: Could not discover OAuth metadata: No authorization support detected");
    // The messages trace the path: a first attempt, the demand recognised, then the authorization
    // flow. That flow's error is what the caller gets, not a "Connection error".
    EXPECT_EQ(capture->messages("system:server"),
              (std::vector<std::string>{"Connecting over Streamable HTTP", "Server requires OAuth authorization",
                                        "Setting up OAuth authentication"}));
  }
}

// Covers two questions about a failed handshake: whether the server demands authorization, and
// which challenge came with the demand. An error counts only if sending the initialize request
// failed and an authorization error caused it.
TEST(AuthDemand, RecognisesTheDemandAndItsChallenge) {
  using mcp::InitializeError;
  using mcp::TransportError;
  const auto step = InitializeError::Step::SendInitialize;
  // Wraps a cause as a failure to send the initialize request, the form in which a demand is
  // recognised.
  const auto sent = [&](TransportError cause) { return InitializeError::transport_send(step, "Streamable HTTP", cause); };
  const TransportError refused(TransportError::Kind::Io, "connecting to 127.0.0.1:1: Connection refused");
  // Sets the code separately from the text. A 403 is also a refusal, but it must not start the
  // authorization flow.
  TransportError status(TransportError::Kind::Status, "HTTP 403 Forbidden");
  status.set_status(403);
  const struct {
    const char* name;
    InitializeError error;
    bool demanded;
    // Keeps an empty challenge apart from a missing one: an empty string means that the header was
    // there without content, nullopt that there was none. Both still count as a demand.
    std::optional<std::string> header;
  } cases[] = {
      {"401 with a challenge", sent(TransportError::auth_required("Bearer realm=\"x\", scope=\"a b\"")), true,
       "Bearer realm=\"x\", scope=\"a b\""},
      {"401 with an empty challenge", sent(TransportError::auth_required(std::string())), true, std::string()},
      {"401 without a challenge", sent(TransportError::auth_required(std::nullopt)), true, std::nullopt},
      {"no access token", sent(TransportError::authorization_required()), true, std::nullopt},
      {"no token, then a 401 further down",
       sent(TransportError::auth_required("Bearer x")
                .wrap(TransportError::Kind::AuthorizationRequired, "Authorization required")),
       true, "Bearer x"},
      {"unreachable", sent(refused), false, std::nullopt},
      {"another status", sent(status), false, std::nullopt},
      {"a JSON-RPC error", InitializeError::server(mcp::ErrorData{-32600, "no", std::nullopt}), false, std::nullopt},
      {"a 401 seen while waiting, not while sending",
       InitializeError::connection_closed("Streamable HTTP", TransportError::auth_required("Bearer y")), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The last case contains a 401 with a challenge too, but it arrived while waiting for the
    // answer. Both functions must ignore it, so the kind of handshake error matters as well as its
    // cause.
    EXPECT_EQ(is_auth_required_error(c.error), c.demanded) << c.name;
    // In the wrapped case the outer error has no challenge of its own. The search has to go down
    // the chain of causes to find "Bearer x" in the 401 below it.
    EXPECT_EQ(find_auth_required_header(c.error), c.header) << c.name;
  }
}

}  // namespace
}  // namespace qm::gateway
