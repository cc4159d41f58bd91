// The WebSocket session against the real proxy core (a gateway on an empty
// database in a temporary folder), driven by the hand-written peer.
#include "gateway/api/gateway_ws.hpp"

#include "core/log_capture.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "gateway/api/local_server.hpp"
#include "gateway/gateway.hpp"
#include "gateway/api/raw_peer.hpp"
#include "support/async_test.hpp"
#include "support/sanitized.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;
using qm::test::RawWebSocket;

constexpr std::string_view kRestServerTarget = "system:rest_server";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":"probe","method":"ping"})";
constexpr std::string_view kPong = R"({"id":"probe","jsonrpc":"2.0","result":{}})";

class GatewayWsTest : public test::AsyncTest {
 protected:
  void SetUp() override {
    auto built = async::block_on(
        runtime_.executor(),
        gateway_new(SocketAddress{boost::asio::ip::make_address("127.0.0.1"), 0}, dir_.path()));
    ASSERT_TRUE(built) << built.error();
    gateway_ = std::move(*built);
    auto server = api::LocalServer::bind(runtime_.executor(), "127.0.0.1", 0,
                                         ws_connection_handler(*gateway_->proxy_manager));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  void TearDown() override {
    if (server_) async::block_on(runtime_.executor(), server_->shutdown());
    server_.reset();
    gateway_.reset();
    AsyncTest::TearDown();
  }

  std::unique_ptr<RawWebSocket> open(std::string_view target = "/ws?client_id=test") {
    auto ws = std::make_unique<RawWebSocket>(server_->port());
    auto reply = ws->open(target);
    EXPECT_TRUE(reply && reply->status == 101);
    return ws;
  }

  // The session answers the probe: every frame sent before it has been handled.
  static void expect_next_is_pong(RawWebSocket& ws) {
    ASSERT_TRUE(ws.send_text(kPing));
    EXPECT_EQ(ws.read_text(), kPong);
  }

  // The server closes with `code`; once we end our side, the session ends on a read error.
  void expect_failed_with(RawWebSocket& ws, unsigned code) {
    auto frame = ws.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, qm::test::kClose);
    ASSERT_GE(frame->payload.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(frame->payload[0]) << 8 | static_cast<unsigned char>(frame->payload[1]), code);
    ws.socket().shutdown_write();
    EXPECT_TRUE(ws.socket().closed_within(qm::test::kDeadline));
    EXPECT_TRUE(logged("WebSocket error for client "));
    EXPECT_TRUE(logged("Removed proxy for WebSocket client: "));
  }

  std::size_t registered_clients() {
    return gateway_->proxy_manager->connection_count();
  }

  // Waits until a record that begins with `prefix` has been logged: the
  // session's own records of what it did.
  bool logged(std::string_view prefix, std::chrono::milliseconds timeout = qm::test::kDeadline) {
    const bool found = log_->wait_until(
        [&](const std::vector<log::CapturedRecord>& records) {
          return std::any_of(records.begin(), records.end(),
                             [&](const log::CapturedRecord& r) { return r.message.starts_with(prefix); });
        },
        timeout);
    if (!found) {
      for (const auto& r : log_->records()) std::cerr << "  logged: " << r.target << ": " << r.message << "\n";
    }
    return found;
  }

  log::ScopedCapture log_{log::LevelFilter::Debug};
  qm::test::TempDir dir_;
  std::unique_ptr<QuillMeshGateway> gateway_;
  std::unique_ptr<api::LocalServer> server_;
};

TEST_F(GatewayWsTest, SessionsAreNamedRegisteredAndCleanedUpInOrder) {
  auto first = open();
  auto second = open();
  expect_next_is_pong(*first);
  expect_next_is_pong(*second);
  EXPECT_EQ(registered_clients(), 2u);

  const auto messages = log_->messages(kRestServerTarget);
  const std::regex named("New WebSocket connection: (rest-ws-[0-9]{1,20})");
  std::vector<std::string> names;
  for (const auto& m : messages) {
    if (std::smatch match; std::regex_match(m, match, named)) names.push_back(match[1]);
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_TRUE(log_->contains("Registered WebSocket client: " + names[1] + " (total: 2)") ||
              log_->contains("Registered WebSocket client: " + names[0] + " (total: 2)"));

  ASSERT_TRUE(first->close_handshake());
  ASSERT_TRUE(logged("Removed proxy for WebSocket client: "));  // the one closed, either name
  EXPECT_EQ(registered_clients(), 1u);

  // The closed session's clean-up, in its order.
  std::string closed;
  for (const auto& name : names) {
    if (log_->contains("WebSocket connection closed by client: " + name)) closed = name;
  }
  ASSERT_FALSE(closed.empty());
  std::vector<std::string> tail;
  for (const auto& m : log_->messages(kRestServerTarget)) {
    if (m.find(closed) != std::string::npos && m.find("Received message") == std::string::npos &&
        m.find("Sending response") == std::string::npos) {
      tail.push_back(m);
    }
  }
  ASSERT_GE(tail.size(), 4u);
  const std::vector<std::string> expected_tail{
      "WebSocket connection closed by client: " + closed, "Removed WebSocket client: " + closed + " (remaining: 1)",
      "WebSocket connection closed: " + closed, "Removed proxy for WebSocket client: " + closed};
  EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()), expected_tail);

  // The other connection is untouched.
  expect_next_is_pong(*second);
}

TEST_F(GatewayWsTest, TextThatIsNotOneJsonValueGetsAParseError) {
  struct Case {
    std::string frame;
    std::string_view data;
  };
  const Case cases[] = {
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":1} {"b":2})", "trailing characters at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      // A frame that would overflow a recursive parser's stack.
      {std::string(4 * 1024 * 1024, '['), "recursion limit exceeded at line 1 column 128"},
  };
  auto ws = open();
  for (const auto& c : cases) {
    ASSERT_TRUE(ws->send_text(c.frame));
    const std::string expected =
        std::string(R"({"error":{"code":-32700,"data":")") + std::string(c.data) +
        R"(","message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    EXPECT_EQ(ws->read_text(), expected) << c.frame.substr(0, 20);
  }
  EXPECT_TRUE(log_->contains("Invalid message format: expected value at line 1 column 1"));
  expect_next_is_pong(*ws);
}

TEST_F(GatewayWsTest, MessagesGoToTheProxyCoreAndItsRepliesComeBack) {
  auto ws = open();
  ASSERT_TRUE(ws->send_text(
      R"({"params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}},)"
      R"("method":"initialize","jsonrpc":"2.0","id":1})"));
  EXPECT_EQ(ws->read_text(),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":true},)"
            R"("resources":{"listChanged":true},"tools":{"listChanged":true}},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"quillmesh","version":"0.1.0"}}})");

  // Answered with nothing: the probe's reply is the next frame.
  ASSERT_TRUE(ws->send_text(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  expect_next_is_pong(*ws);
  EXPECT_TRUE(logged("No response needed for WebSocket client "));

  // What the proxy core cannot handle: -32603 with the id as it came, or nothing without one.
  struct Case {
    std::string_view frame;
    std::optional<std::string_view> reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":{"b":[1,2],"a":"x"},"method":42})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":{"a":"x","b":[1,2]},"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
      {"42", std::nullopt},
      {R"("tools/list")", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ws->send_text(c.frame));
    if (c.reply) {
      EXPECT_EQ(ws->read_text(), *c.reply) << c.frame;
    }
    expect_next_is_pong(*ws);
  }
  EXPECT_TRUE(log_->contains("Error handling message: Server error: Missing 'method' field in message"));
}

TEST_F(GatewayWsTest, LogNotificationsBecomeRecordsOfTheirOwn) {
  struct Case {
    std::string_view frame;
    log::Level level;
    std::string_view target;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":"c1","level":"warn","message":"hi"}})",
       log::Level::Warn, "client:c1", "hi"},
      {R"({"method":"log/message","params":{"clientId":"c1","level":"error","message":"bad"},"id":3})",
       log::Level::Error, "client:c1", "bad"},
      {R"({"method":"log/message","params":{"clientId":"c2","level":"debug","message":"trace 1"}})",
       log::Level::Debug, "client:c2", "trace 1"},
      {R"({"method":"log/message","params":{"clientId":"c1","level":"WARN","message":"upper"}})", log::Level::Info,
       "client:c1", "upper"},
      {R"({"method":"log/message","params":{"clientId":"c1","level":"warning","message":"long"}})",
       log::Level::Info, "client:c1", "long"},
      {R"({"method":"log/message","params":{"clientId":7,"level":"warn","message":"numbered"}})", log::Level::Warn,
       "client:unknown_connector", "numbered"},
      {R"({"method":"log/message"})", log::Level::Info, "client:unknown_connector", ""},
      {R"({"method":"log/message","params":[1]})", log::Level::Info, "client:unknown_connector", ""},
  };
  auto ws = open("/ws?client_id=logs-only");
  for (const auto& c : cases) ASSERT_TRUE(ws->send_text(c.frame));
  // Nothing came back for any of them: the next frame is the answer to our close.
  ASSERT_TRUE(ws->send_close());
  auto frame = ws->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, qm::test::kClose);
  ws->socket().shutdown_write();
  ASSERT_TRUE(logged("Removed proxy for WebSocket client: "));

  std::vector<log::CapturedRecord> bridge_records;
  for (const auto& r : log_->records()) {
    if (r.target.rfind("client:", 0) == 0) bridge_records.push_back(r);
  }
  ASSERT_EQ(bridge_records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(bridge_records[i].level, cases[i].level) << i;
    EXPECT_EQ(bridge_records[i].target, cases[i].target) << i;
    EXPECT_EQ(bridge_records[i].message, cases[i].message) << i;
    EXPECT_EQ(bridge_records[i].module_path, "qm_gateway::api::gateway_ws");
  }
  EXPECT_FALSE(log_->contains("Dropping QuillMeshProxy"));
}

// With the log at info, a bridge's debug notices leave no record; those in the
// bridge's own plain shape skip the parse, but a frame that only starts like
// one is still parsed, and refused when it is no JSON text.
TEST_F(GatewayWsTest, NoticesTheLogDropsLeaveNothingButBrokenOnesAreStillRefused) {
  log::set_max_level(log::LevelFilter::Info);
  const std::string shape = R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":"c1","level":")";
  struct Case {
    std::string frame;
    std::string record;                     // the bridge's record, if any
    std::optional<std::string_view> error;  // the parse error answered, if any
  };
  const Case cases[] = {
      {shape + R"(debug","message":"Received from stdin"}})", "", std::nullopt},
      {shape + R"(debug","message":"Received from stdin"}} )" "\r\n", "", std::nullopt},
      {shape + R"(debug","message":"with \"escapes\""}})", "", std::nullopt},
      {shape + R"(info","message":"kept"}})", "kept", std::nullopt},
      {shape + R"(debug","message":"x"}}})", "", "trailing characters at line 1 column 98"},
      {shape + R"(debug","message":"x"})", "", "EOF while parsing an object at line 1 column 96"},
  };
  auto ws = open("/ws?client_id=quiet");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ASSERT_TRUE(ws->send_text(c.frame));
    if (c.error) {
      EXPECT_EQ(ws->read_text(), std::string(R"({"error":{"code":-32700,"data":")") + std::string(*c.error) +
                                     R"(","message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    }
    expect_next_is_pong(*ws);
  }
  std::vector<std::string> records;
  for (const auto& r : log_->records()) {
    if (r.target.rfind("client:", 0) == 0) records.push_back(r.message);
  }
  EXPECT_EQ(records, std::vector<std::string>{"kept"});
  // Every frame that is a JSON text, skipped or parsed, is still reported as received.
  std::size_t received = 0;
  for (const auto& m : log_->messages(kRestServerTarget)) received += m.rfind("Received message from WebSocket client ", 0) == 0;
  std::size_t texts = 0;
  for (const auto& c : cases) texts += c.error ? 1 : 2;  // the frame (unless refused) and its probe
  EXPECT_EQ(received, texts);
}

// A server that never answers "hang" and answers "hold" once a file exists,
// stored for the client "test".
class GatewayWsHangingServerTest : public GatewayWsTest {
 protected:
  void SetUp() override {
    GatewayWsTest::SetUp();
    ServerFormData form;
    form.name = "stuck";
    form.transport = "stdio";
    form.command = "node '" + (qm::test::source_dir() / "tests/node/gateway_proxy/scripted_server.mjs").string() + "'";
    form.env = EnvMap{{"SCRIPTED_EVENTS", (dir_ / "events.txt").string()}};
    for (const char* tool : {"hang", "hold", "misbehave"})
      form.discovered.tools.push_back(*mcp::Tool::from_json(json::Value{{"name", tool}, {"inputSchema", {{"type", "object"}}}}));
    auto& db = *gateway_->db;
    auto id = async::block_on(runtime_.executor(), db.upsert_server(std::nullopt, std::move(form)));
    ASSERT_TRUE(id);
    ClientRecord client{"test", "test", "Detected", "/tmp/test.json", 0, 0, std::nullopt};
    ASSERT_TRUE(async::block_on(runtime_.executor(), db.insert_client(client)));
    ASSERT_TRUE(async::block_on(runtime_.executor(), db.set_client_servers("test", {*id})));
  }

  std::size_t server_cancellations() {
    std::ifstream events(dir_ / "events.txt");
    std::size_t count = 0;
    for (std::string line; std::getline(events, line);) count += line == "cancelled";
    return count;
  }

  // Waits until the server has recorded at least `count` cancellations:
  // woken by each change in the folder of its file, never on a clock.
  bool server_cancelled(std::size_t count, std::chrono::milliseconds timeout = qm::test::kDeadline) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    // Watched before the first look, so that no write falls between the two.
    ::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server_cancellations() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd changed{watch, POLLIN, 0};
      if (::poll(&changed, 1, static_cast<int>(left.count())) <= 0) break;
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    ::close(watch);
    return server_cancellations() >= count;
  }

  static std::string hang_call(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"hang"}})";
  }
  static std::string cancel(std::string_view id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) +
           R"(,"reason":"timed out"}})";
  }
  static std::string hold_call(int id, const std::filesystem::path& release) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"hold","arguments":{"file":")" + release.string() + R"("}}})";
  }
  // A ping the proxy core answers itself, `pad` bytes larger than a bare one.
  static std::string ping(int id, std::size_t pad = 0) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")" +
           std::string(pad, 'x') + R"("}})";
  }
  static std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }
  static std::string refused(int id) {
    return R"({"error":{"code":-32000,"message":"Too many requests in flight"},"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})";
  }

  // The name of the session opened last, once it has logged it.
  std::string newest_connection() {
    EXPECT_TRUE(logged("New WebSocket connection: "));
    std::string name;
    for (const auto& m : log_->messages(kRestServerTarget)) {
      if (m.rfind("New WebSocket connection: ", 0) == 0) name = m.substr(m.find(": ") + 2);
    }
    return name;
  }
};

// Ahead of a call in flight the session keeps at most 32 messages or 16 MiB;
// it reads on all the same: a request beyond the bound is refused at once, a
// notification dropped with a warning. What was kept is answered in order
// once the call ends.
TEST_F(GatewayWsHangingServerTest, BeyondTheReadAheadRequestsAreRefusedAndNotificationsDropped) {
  struct Case {
    const char* bound;
    int queued;              // the messages that reach the bound
    std::size_t pad;         // the size each of them is given
    std::size_t beyond_pad;  // and each of those that go past it
  };
  const Case cases[] = {
      {"32 messages", 32, 0, 0},
      {"16 MiB", 2, 8 * 1024 * 1024 - 1024, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    log_->clear();
    auto ws = open();
    const std::string connection = newest_connection();
    const auto release = dir_ / ("release-" + connection);
    ASSERT_TRUE(ws->send_text(hold_call(1, release)));
    ASSERT_TRUE(logged("Calling tool: hold"));

    std::vector<std::string> answers;  // after the call's own, in order
    for (int id = 2; id < 2 + c.queued; ++id) {
      ASSERT_TRUE(ws->send_text(ping(id, c.pad)));
      answers.push_back(pong(id));
    }
    // Beyond the bound, while the call still holds: answered (or dropped) at once.
    for (int id = 100; id < 103; ++id) ASSERT_TRUE(ws->send_text(ping(id, c.beyond_pad)));
    ASSERT_TRUE(ws->send_text(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed","params":{"pad":")" +
                              std::string(c.beyond_pad, 'x') + R"("}})"));
    for (int id = 100; id < 103; ++id) EXPECT_EQ(ws->read_text(), refused(id));
    ASSERT_TRUE(logged("Too many requests in flight for WebSocket client " + connection + ": a notification was dropped"));
    EXPECT_TRUE(logged("Too many requests in flight for WebSocket client " + connection + ": request 100 refused"));

    std::ofstream(release) << "go\n";
    const auto answer = ws->read_text(30s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"id":1,)")) << *answer;
    EXPECT_NE(answer->find("released"), std::string::npos) << *answer;
    for (const auto& expected : answers) EXPECT_EQ(ws->read_text(), expected);
    // The dropped notification never reached the proxy core.
    expect_next_is_pong(*ws);
    for (const auto& m : log_->messages()) EXPECT_EQ(m.find("notifications/roots/list_changed"), std::string::npos) << m;

    ASSERT_TRUE(ws->close_handshake());
    ASSERT_TRUE(logged("Removed proxy for WebSocket client: " + connection));
  }
}

// A server's answer within its bound whose bad bytes, each now U+FFFD, make
// it longer than a bridge takes: the call gets an error, the session goes on.
TEST_F(GatewayWsHangingServerTest, AnAnswerThatGrewPastWhatABridgeTakesIsAnError) {
  auto ws = open();
  ASSERT_TRUE(ws->send_text(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"misbehave","arguments":{"reply":"raw-bytes","bytes":25000000}}})"));
  // 25 MB of bad bytes to read and mend: over a minute in a sanitized Debug build.
  EXPECT_EQ(ws->read_text(qm::test::kSanitized ? 200s : 60s),
            R"({"error":{"code":-32603,"message":"the server's reply is larger than 64 MiB"},"id":1,"jsonrpc":"2.0"})");
  ASSERT_TRUE(ws->send_text(ping(2)));
  EXPECT_EQ(ws->read_text(), pong(2));
  ASSERT_TRUE(ws->close_handshake());
}

// However much waits behind a hung call, the client's cancellation, its close
// frame and the end of its connection are acted on at once.
TEST_F(GatewayWsHangingServerTest, ControlTrafficIsActedOnWithTheReadAheadFull) {
  enum class Control { Cancel, Close, Drop };
  const std::pair<Control, const char*> cases[] = {
      {Control::Cancel, "a cancellation"}, {Control::Close, "a close frame"}, {Control::Drop, "a dropped connection"}};
  for (const auto& [control, name] : cases) {
    SCOPED_TRACE(name);
    log_->clear();
    auto ws = open();
    const std::string connection = newest_connection();
    ASSERT_TRUE(ws->send_text(hang_call(1)));
    ASSERT_TRUE(logged("Calling tool: hang"));
    for (int id = 2; id < 42; ++id) ASSERT_TRUE(ws->send_text(ping(id)));
    for (int id = 34; id < 42; ++id) EXPECT_EQ(ws->read_text(), refused(id));
    switch (control) {
      case Control::Cancel:
        ASSERT_TRUE(ws->send_text(cancel("1")));
        for (int id = 2; id < 34; ++id) EXPECT_EQ(ws->read_text(), pong(id));
        expect_next_is_pong(*ws);
        EXPECT_TRUE(logged("Request 1 cancelled by WebSocket client " + connection));
        break;
      case Control::Close:
        ASSERT_TRUE(ws->close_handshake());
        break;
      case Control::Drop:
        ws.reset();
        break;
    }
    if (control == Control::Cancel) continue;
    EXPECT_TRUE(logged("Removed proxy for WebSocket client: " + connection));
    EXPECT_TRUE(qm::test::wait_no_descendants());
  }
}

// The messages read ahead of a call wait behind it; when the client cancels
// the call, they are answered in the order they came, and the call never is.
TEST_F(GatewayWsHangingServerTest, MessagesQueuedBehindACancelledCallAreAnsweredInOrder) {
  auto ws = open();
  ASSERT_TRUE(ws->send_text(hang_call(1)));
  ASSERT_TRUE(logged("Calling tool: hang"));
  // One short of the bound, so that the cancellation after them is read at once.
  for (int id = 2; id < 33; ++id) ASSERT_TRUE(ws->send_text(ping(id)));
  ASSERT_TRUE(ws->send_text(cancel("1")));
  for (int id = 2; id < 33; ++id) EXPECT_EQ(ws->read_text(), pong(id));
  expect_next_is_pong(*ws);
  EXPECT_TRUE(logged("Request 1 cancelled by WebSocket client "));
  for (const auto& m : log_->messages(kRestServerTarget)) EXPECT_FALSE(m.starts_with("Too many requests")) << m;
}

TEST_F(GatewayWsHangingServerTest, ACancelledCallGetsNoReplyAndTheSessionGoesOn) {
  auto ws = open();
  ASSERT_TRUE(ws->send_text(hang_call(1)));
  ASSERT_TRUE(logged("Calling tool: hang"));
  ASSERT_TRUE(ws->send_text(hang_call(2)));  // waits behind the first
  ASSERT_TRUE(ws->send_text(cancel("2")));  // dropped before it is handled
  ASSERT_TRUE(ws->send_text(cancel("1")));  // the call in flight is abandoned
  ASSERT_TRUE(ws->send_text(cancel("99")));  // no such request: the proxy core ignores it
  // Nothing came for either call: the probe's answer is the next frame.
  expect_next_is_pong(*ws);
  EXPECT_TRUE(logged("Request 1 cancelled by WebSocket client "));
  EXPECT_TRUE(logged("Request 2 cancelled by WebSocket client "));
  EXPECT_TRUE(logged("Ignoring unsupported notification: notifications/cancelled"));
  // The server was told of the one it had; the dropped one never reached it.
  EXPECT_TRUE(server_cancelled(1));
  EXPECT_EQ(server_cancellations(), 1u);
}

TEST_F(GatewayWsHangingServerTest, ClosingWithACallInFlightEndsTheConnectionsServers) {
  auto ws = open();
  ASSERT_TRUE(ws->send_text(hang_call(1)));
  ASSERT_TRUE(logged("Calling tool: hang"));
  ASSERT_FALSE(qm::test::descendant_pids().empty());
  ASSERT_TRUE(ws->close_handshake());
  EXPECT_TRUE(logged("Removed proxy for WebSocket client: "));
  EXPECT_TRUE(qm::test::wait_no_descendants());
}

TEST_F(GatewayWsTest, BinaryFramesAreIgnoredAndProtocolFaultsEndTheSession) {
  auto ws = open();
  ASSERT_TRUE(ws->send_frame(qm::test::kBinary, "\x01\x02"));
  expect_next_is_pong(*ws);
  EXPECT_TRUE(logged("Received binary message from WebSocket client "));

  // A fragmented text message is one message.
  ASSERT_TRUE(ws->send_frame(qm::test::kText, R"({"jsonrpc":"2.0","id":"probe",)", true, false));
  ASSERT_TRUE(ws->send_frame(qm::test::kContinuation, R"("method":"ping"})"));
  EXPECT_EQ(ws->read_text(), kPong);

  // Client frames must be masked: the library fails the connection (1002).
  ASSERT_TRUE(ws->send_frame(qm::test::kText, std::string(kPing), false));
  expect_failed_with(*ws, 1002);
}

TEST_F(GatewayWsTest, AMessageOverTheLimitEndsTheSession) {
  auto ws = open();
  // Only the header of a frame claiming 64 MiB and one byte: the limit is known before the payload.
  std::string header = qm::test::encode_frame(qm::test::kText, "", true);
  header[1] = static_cast<char>(0x80 | 127);
  header.erase(2);
  const std::uint64_t size = 64ull * 1024 * 1024 + 1;
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
  header.append("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(ws->socket().send(header));
  expect_failed_with(*ws, 1009);
}

// A client on a thread of its own that sends its opening (a WebSocket
// handshake, whose answer it then waits for, then a first frame), then its
// steps in turn, again and again, `pause` apart, until told to stop or until
// the server has ended the connection.
struct Sending {
  std::string opening;
  std::string first_frame;  // for a handshake
  std::vector<std::string> steps;
  std::chrono::milliseconds pause{1};
};

class SendingClient {
 public:
  SendingClient(unsigned short port, Sending sending) : socket_(port), sending_(std::move(sending)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SendingClient() {
    stop_ = true;
    thread_.join();
  }
  SendingClient(const SendingClient&) = delete;
  SendingClient& operator=(const SendingClient&) = delete;

  // Waits until it has sent its opening and some of its steps.
  bool sending() const {
    return qm::test::wait_until([&] { return sent_ >= 3 || gone_; }, "the client to send") && !gone_;
  }
  // Waits until a send failed: the server has ended the connection.
  ::testing::AssertionResult gone() const {
    return qm::test::wait_until([&] { return gone_.load(); }, "the server to end the connection");
  }

 private:

  void run() {
    const bool upgrade = sending_.opening.find("Upgrade: websocket\r\n") != std::string::npos &&
                         sending_.opening.ends_with("\r\n\r\n");
    if (!socket_.send(sending_.opening) || (upgrade && !socket_.fill_until("\r\n\r\n")) ||
        !socket_.send(sending_.first_frame)) {
      gone_ = true;
      return;
    }
    const auto& steps = sending_.steps;
    for (std::size_t i = 0; !stop_; i = (i + 1) % steps.size()) {
      if (!socket_.send(steps[i])) {
        gone_ = true;
        return;
      }
      ++sent_;
      if (sending_.pause.count() > 0) std::this_thread::sleep_for(sending_.pause);
    }
  }

  qm::test::RawSocket socket_;
  const Sending sending_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// A stop of the server ends each connection at once, whatever its client is
// in the middle of sending, and each session runs its clean-up.
TEST_F(GatewayWsTest, AStopEndsEveryConnectionWhateverItsClientIsSending) {
  const std::string handshake = qm::test::handshake_request("/ws?client_id=test");
  std::string fragments;  // a hundred frames of one byte each, in one send
  for (int i = 0; i < 100; ++i) fragments += qm::test::encode_frame(qm::test::kContinuation, " ", true, false);
  std::vector<std::string> frame_bytes;  // a ping, one byte at a time
  for (char byte : qm::test::encode_frame(qm::test::kText, std::string(kPing))) frame_bytes.emplace_back(1, byte);
  struct Case {
    const char* what;
    Sending sending;
    int sessions = 0;  // of `copies` clients
    int copies = 1;
  };
  const Case cases[] = {
      // As fast as the socket takes them: the session is never without bytes
      // to read. Several, as a stop that comes between two reads is what ends
      // none of them.
      {"a fragmented message that never ends",
       {handshake, qm::test::encode_frame(qm::test::kText, "[", true, false), {fragments}, 0ms}, 3, 3},
      {"a frame in mid-read", {handshake, "", frame_bytes}, 1},
      {"a request half sent", {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ", "", {"x"}}},
      {"an upgrade half sent", {handshake.substr(0, handshake.size() - 2) + "X-Filler: ", "", {"x"}}},
  };
  std::vector<std::unique_ptr<SendingClient>> clients;
  std::vector<const char*> what;
  long sessions = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.copies; ++i) {
      clients.push_back(std::make_unique<SendingClient>(server_->port(), c.sending));
      what.push_back(c.what);
      ASSERT_TRUE(clients.back()->sending()) << c.what;
    }
    sessions += c.sessions;
  }
  ASSERT_TRUE(log_->wait_until(
      [&](const std::vector<log::CapturedRecord>& records) {
        return std::count_if(records.begin(), records.end(), [](const log::CapturedRecord& r) {
                 return r.message.starts_with("Registered WebSocket client: ");
               }) == sessions;
      },
      qm::test::kDeadline));

  EXPECT_TRUE(async::block_on(runtime_.executor(), async::with_timeout(server_->shutdown(), qm::test::kDeadline)))
      << "a connection outlived the stop";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->gone()) << what[i] << ": the connection is still open";
  }
  // The port listens no more: a connection the system would take into its
  // backlog, for a server that never accepts it, is refused.
  EXPECT_FALSE(qm::test::port_accepts(server_->port())) << "the stopped server's port still takes connections";
  EXPECT_EQ(registered_clients(), 0u);
  const auto messages = log_->messages(kRestServerTarget);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Removed proxy for WebSocket client: "); }),
            sessions);
}

}  // namespace
}  // namespace qm::gateway
