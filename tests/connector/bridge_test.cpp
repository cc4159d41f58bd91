// The bridge program against a stand-in gateway: handshake, frames in both
// directions, the end of input, failures and exit statuses.
#include "connector/outbound.hpp"
#include "connector/session.hpp"
#include "connector/stdin_forward.hpp"
#include "core/text.hpp"

#include "bridge_process.hpp"
#include "support/support.hpp"
#include "test_gateway.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Frame = TestGateway::Frame;

std::string info(const std::string& id, const std::string& text) { return log_frame(id, "info", text); }
std::string debug(const std::string& id, const std::string& text) { return log_frame(id, "debug", text); }
// An error notice up to the end of `text`, which may be the start of its message.
std::string error_start(const std::string& id, const std::string& text) {
  const std::string frame = log_frame(id, "error", text);
  return frame.substr(0, frame.size() - 3);
}

class Bridge : public testing::Test {
 protected:
  // Starts the bridge on `path` and checks the three frames every connection begins with.
  std::unique_ptr<BridgeProcess> start(const std::string& id = "c1", const std::string& path = "/ws",
                                       const std::string& encoded_id = "",
                                       BridgeProcess::Input input = BridgeProcess::Input::Pipe,
                                       const std::string& stdin_file = {}) {
    auto bridge = std::make_unique<BridgeProcess>(
        std::vector<std::string>{"--client-id", id, "--ws-url", gateway.url(path)}, input, stdin_file);
    const char* joint = path.find('?') == std::string::npos ? "?" : "&";
    const std::string url = gateway.url(path) + joint + "client_id=" + (encoded_id.empty() ? id : encoded_id);
    EXPECT_EQ(text(), info(id, "Connector starting..."));
    EXPECT_EQ(text(), info(id, "Connecting to " + url));
    EXPECT_EQ(text(), info(id, "WebSocket connection established."));
    return bridge;
  }

  // The next frame, which must be a text frame.
  std::string text(std::chrono::milliseconds timeout = 10s) {
    auto frame = gateway.next(timeout);
    if (!frame) return "<no frame>";
    if (frame->kind != Frame::Text) return "<frame of kind " + std::to_string(frame->kind) + ">";
    return frame->text;
  }

  // The bridge closing after the end of its input: its last notice, a normal close, status 0.
  void expect_normal_close(BridgeProcess& bridge, const std::string& id) {
    EXPECT_EQ(text(), info(id, "Connector shutting down."));
    auto frame = gateway.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Frame::Close);
    EXPECT_EQ(frame->close_code, 1000);
    EXPECT_EQ(bridge.wait(), 0);
  }

  TestGateway gateway;
};

TEST(ConnectorUrl, AddsThePercentEncodedClientIdToTheQuery) {
  struct Case {
    connector::Args args;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{}, "ws://127.0.0.1:11111/ws?client_id=default_client_id"},
      {{"a b&c=d/\xc3\xa9#", "ws://h:9000/x?a=1"}, "ws://h:9000/x?a=1&client_id=a%20b%26c%3Dd%2F%C3%A9%23"},
      {{"c1", "ws://h:9000/x?a=1&b=2"}, "ws://h:9000/x?a=1&b=2&client_id=c1"},
      // A query that is empty, or ends its last parameter, takes the id as it stands.
      {{"c1", "ws://h:9000/x?"}, "ws://h:9000/x?client_id=c1"},
      {{"c1", "ws://h:9000/x?a=1&"}, "ws://h:9000/x?a=1&client_id=c1"},
      {{"c1", "ws://h:9000"}, "ws://h:9000?client_id=c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(connector::connection_url(c.args), c.url);
}

TEST_F(Bridge, HandshakeCarriesTheClientIdAndOnlyTheStandardHeaders) {
  struct Case {
    std::string path, id, encoded, target;
  };
  const std::vector<Case> cases = {
      {"/ws", "abc", "abc", "/ws?client_id=abc"},
      // A query of the URL's own is kept, the client id one more parameter.
      {"/x?a=1", "abc", "abc", "/x?a=1&client_id=abc"},
      {"/ws", "a b&c=d", "a%20b%26c%3Dd", "/ws?client_id=a%20b%26c%3Dd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto bridge = start(c.id, c.path, c.encoded);
    auto request = gateway.handshake();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, c.target);
    std::vector<std::string> names;
    for (const auto& [name, value] : request->headers) {
      names.push_back(ascii_lower(name));
      if (names.back() == "host") {
        EXPECT_EQ(value, "127.0.0.1:" + std::to_string(gateway.port()));
      }
      if (names.back() == "sec-websocket-version") {
        EXPECT_EQ(value, "13");
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade"}));
    // Nothing to wait for: the end of input closes at once.
    bridge->close_stdin();
    EXPECT_EQ(text(), info(c.id, "Stdin channel disconnected."));
    expect_normal_close(*bridge, c.id);
  }
}

TEST_F(Bridge, ForwardsEachLineNormalisedAndRefusesBadLinesAlone) {
  const std::string depth127 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string line;
    std::string forwarded;  // empty: refused
    std::string error;      // the start of the error description
  };
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\r\n", R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})", ""},
      {"{\"params\":{\"b\":1,\"a\":[true,null]},\"id\":\"x\"}\n", R"({"id":"x","params":{"a":[true,null],"b":1}})", ""},
      {"{\"id\":1,\"id\":2}\n", R"({"id":2})", ""},
      {"\"\\u00e9\\/\\u001F\"\n", "\"\xc3\xa9/\\u001f\"", ""},
      {"\n", "", "EOF while parsing a value at line 2 column 0"},
      {"\r\n", "", "EOF while parsing a value at line 2 column 0"},
      {"{\"a\":1} {\"b\":2}\n", "", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}\n", "", "trailing comma at line 1 column 8"},
      {"hello\n", "", "expected value at line 1 column 1"},
      {depth127 + "\n", depth127, ""},
      {std::string(128, '[') + "\n", "", "recursion limit exceeded at line 1 column 128"},
      {"1e400\n", "", "number out of range at line 1 column"},
      {"18446744073709551615\n", "18446744073709551615", ""},
      {"-0\n", "-0.0", ""},
      // Not UTF-8: refused alone, and the next line goes on.
      {"\"caf\xe9\"\n", "", ""},
      {"[1, 2]\n", "[1,2]", ""},
  };
  auto bridge = start();
  for (const auto& c : cases) bridge->write(c.line);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    if (c.forwarded.empty()) {
      const std::string refused = text();
      EXPECT_EQ(refused.rfind(error_start("c1", "Error parsing JSON: " + c.error), 0), 0u) << refused;
    } else {
      EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
      EXPECT_EQ(text(), c.forwarded);
    }
  }
  // The request of the first line is answered; the last line lacks its line feed.
  gateway.send_text(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  EXPECT_EQ(text(), debug("c1", "Received from WebSocket"));
  EXPECT_EQ(bridge->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  bridge->write(R"({"last":true})");
  bridge->close_stdin();
  EXPECT_EQ(text(), debug("c1", "Received from stdin"));
  EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
  EXPECT_EQ(text(), R"({"last":true})");
  EXPECT_EQ(text(), info("c1", "Stdin channel disconnected."));
  expect_normal_close(*bridge, "c1");
}

TEST_F(Bridge, WritesEachTextMessageAsOneLine) {
  auto bridge = start();
  gateway.send_text(R"({"id":1,"jsonrpc":"2.0","result":{"é":"/"}})");
  gateway.send_text("");
  gateway.send_binary("binary");
  gateway.send_ping();
  gateway.send_text("not json\nover two lines");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(), debug("c1", "Received from WebSocket"));
  EXPECT_EQ(bridge->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{"é":"/"}})");
  EXPECT_EQ(bridge->read_line(), "");
  EXPECT_EQ(bridge->read_line(), "not json");
  EXPECT_EQ(bridge->read_line(), "over two lines");
  // Neither the binary message nor the ping gave a notice or output.
  // The library answers the close at once, so the bridge's last notices
  // cannot follow it.
  gateway.close(1000);
  // Standard input is still open: the end of the connection alone ends the bridge.
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_EQ(bridge->stdout_rest(), "");
  EXPECT_EQ(bridge->stderr_text(), "");
}

TEST_F(Bridge, EndOfInputWaitsForTheRepliesStillDue) {
  auto bridge = start();
  // A request, a notification and a reply to a request of the server: only
  // the first leaves a reply due.
  bridge->write("{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\"}\n"
                "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                "{\"id\":\"s1\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  bridge->close_stdin();
  for (const char* forwarded : {R"({"id":7,"jsonrpc":"2.0","method":"tools/call"})",
                                R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                R"({"id":"s1","jsonrpc":"2.0","result":{}})"}) {
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
    EXPECT_EQ(text(), forwarded);
  }
  EXPECT_EQ(text(), info("c1", "Stdin channel disconnected."));
  // The bridge holds the connection open while the reply is due.
  EXPECT_FALSE(gateway.next(300ms));
  gateway.send_text(R"({"id":7,"jsonrpc":"2.0","result":{"content":[]}})");
  EXPECT_EQ(text(), debug("c1", "Received from WebSocket"));
  EXPECT_EQ(bridge->read_line(), R"({"id":7,"jsonrpc":"2.0","result":{"content":[]}})");
  expect_normal_close(*bridge, "c1");
}

// A notice with nothing else to go with waits for the next message, for at
// most the hold: never sent alone sooner, never lost. Load only delays
// frames, so each bound is checked from the moment its cause was set off;
// each case begins with no hold under way (the start's notices, and then
// the first case's, went alone when theirs ended).
TEST_F(Bridge, ANoticeGoesWithTheNextLineOrAfterItsHold) {
  using Clock = std::chrono::steady_clock;
  const auto hold = connector::kNoticeHold;
  auto bridge = start();
  const std::string line = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";  // leaves no reply due
  for (const bool next_line : {false, true}) {
    SCOPED_TRACE(next_line ? "a line follows the reply" : "nothing follows the reply");
    const auto replied = Clock::now();
    gateway.send_text(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(bridge->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    const auto written = Clock::now();
    if (next_line) bridge->write(line + "\n");
    auto notice = gateway.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, debug("c1", "Received from WebSocket"));
    // Alone only once the hold is over; with the line as soon as it came.
    EXPECT_GE(notice->received, next_line ? std::min(written, replied + hold) : replied + hold);
    if (!next_line) continue;
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
    auto forwarded = gateway.next();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->text, line);
    // The notices held went in the line's write, not after it.
    EXPECT_LE(notice->received, forwarded->received);
  }
  bridge->close_stdin();
  EXPECT_EQ(text(), info("c1", "Stdin channel disconnected."));
  expect_normal_close(*bridge, "c1");
}

// The end of input bounds the bridge's life with a request still unanswered:
// the wait for the reply and the closing handshake together take at most
// kEndLimit, whether the gateway answers the close or reads nothing at all
// (and however late a busy machine lets the bridge run after it).
TEST(BridgeEnd, EndsWithinTheLimitWhileACallIsStillInFlight) {
  for (const bool gateway_reads : {true, false}) {
    SCOPED_TRACE(gateway_reads ? "the gateway reads" : "the gateway reads nothing");
    TestGateway gateway({TestGateway::Answer::Upgrade, gateway_reads});
    BridgeProcess bridge({"--client-id", "c1", "--ws-url", gateway.url()});
    ASSERT_TRUE(gateway.handshake());
    bridge.write("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\"}\n");
    if (gateway_reads) {
      for (int i = 0; i < 6; ++i) gateway.next();  // three notices, two more and the request
    } else {
      std::this_thread::sleep_for(100ms);
    }
    const auto closed = std::chrono::steady_clock::now();
    bridge.close_stdin();
    const auto status = bridge.wait(connector::kEndLimit + kDeadline);
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(status, 0);
    EXPECT_LE(took, connector::kEndLimit + kDeadline);
    if (gateway_reads) {
      EXPECT_EQ(gateway.next()->text, info("c1", "Stdin channel disconnected."));
      EXPECT_EQ(gateway.next()->text, info("c1", "Connector shutting down."));
      auto frame = gateway.next();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->kind, Frame::Close);
      EXPECT_EQ(frame->close_code, 1000);
    }
  }
}

// Every descriptor the bridge opens itself (its socket, its copies of the
// standard streams, the runtime's own) is closed on exec. They are looked
// at once a line and its reply have passed, when the bridge is idle, and
// those held across two looks count: the undefined-behaviour sanitizer
// probes memory through a pipe of its own, opened and closed at once, while
// the bridge runs a path for the first time.
TEST_F(Bridge, EveryDescriptorAboveTheStandardThreeIsCloseOnExec) {
  auto bridge = start();
  bridge->write("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n");
  EXPECT_EQ(text(), debug("c1", "Received from stdin"));
  EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
  EXPECT_EQ(text(), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  gateway.send_text(R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(text(), debug("c1", "Received from WebSocket"));
  EXPECT_EQ(bridge->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  const std::string proc = "/proc/" + std::to_string(bridge->pid());
  // Descriptor -> (what it is, its flags as fdinfo writes them).
  using Held = std::map<int, std::pair<std::string, std::string>>;
  auto look = [&] {
    Held held;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd <= 2) continue;
      std::error_code gone;
      auto target = std::filesystem::read_symlink(entry.path(), gone);
      std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
      std::string key, flags;
      while (info >> key >> flags && key != "flags:") {
      }
      if (gone || key != "flags:") continue;  // closed meanwhile
      held[fd] = {target.string(), flags};
    }
    return held;
  };
  const Held first = look();
  const Held second = look();
  int checked = 0;
  for (const auto& [fd, what] : first) {
    auto again = second.find(fd);
    if (again == second.end() || again->second.first != what.first) continue;
    constexpr unsigned long kCloseOnExec = 02000000;
    EXPECT_NE(std::stoul(what.second, nullptr, 8) & kCloseOnExec, 0u)
        << "descriptor " << fd << " (" << what.first << ") flags " << what.second;
    ++checked;
  }
  EXPECT_GE(checked, 4) << "the socket, two copies of standard streams and the runtime's descriptors at least";
}

// A pipe is read on the runtime and a file on a thread of its own; a socket
// takes the runtime's way too. Each gives the same lines, the last one
// without its line feed included, and the same end of input.
std::string input_name(const testing::TestParamInfo<BridgeProcess::Input>& info) {
  switch (info.param) {
    case BridgeProcess::Input::Pipe: return "Pipe";
    case BridgeProcess::Input::Socket: return "Socket";
    case BridgeProcess::Input::File: return "File";
  }
  return "Unknown";
}

class BridgeInput : public Bridge, public testing::WithParamInterface<BridgeProcess::Input> {};

TEST_P(BridgeInput, ForwardsEveryLineAndTheEndOfInput) {
  const std::string input = "{\"jsonrpc\":\"2.0\",\"method\":\"a\"}\n{\"method\":\"b\"}";
  TempDir dir;
  const auto file = dir / "input";
  std::ofstream(file) << input;
  auto bridge = start("c1", "/ws", "", GetParam(), file.string());
  if (GetParam() != BridgeProcess::Input::File) {
    bridge->write(input);
    bridge->close_stdin();
  }
  for (const char* forwarded : {R"({"jsonrpc":"2.0","method":"a"})", R"({"method":"b"})"}) {
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
    EXPECT_EQ(text(), forwarded);
  }
  EXPECT_EQ(text(), info("c1", "Stdin channel disconnected."));
  expect_normal_close(*bridge, "c1");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BridgeInput,
                         testing::Values(BridgeProcess::Input::Pipe, BridgeProcess::Input::Socket,
                                         BridgeProcess::Input::File),
                         input_name);

TEST_F(Bridge, EndsWhenTheGatewayDropsTheConnection) {
  auto bridge = start();
  gateway.drop();
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_EQ(bridge->stderr_text(), "");
}

TEST_F(Bridge, ClosedStandardOutputEndsWithStatusOne) {
  auto bridge = start();
  bridge->close_stdout();
  gateway.send_text(R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(bridge->wait(), 1);
  EXPECT_EQ(bridge->stderr_text(), "Error: \"Broken pipe (os error 32)\"\n");
}

// A gateway that has stopped reading must not stop the bridge from writing
// what it receives: its notices are dropped rather than waited for.
TEST(BridgeBackPressure, ReadingNeverWaitsForRoomForNotices) {
  TestGateway gateway({TestGateway::Answer::Upgrade, /*read_frames=*/false});
  BridgeProcess bridge({"--ws-url", gateway.url()});
  ASSERT_TRUE(gateway.handshake());
  constexpr int kMessages = 100000;
  for (int i = 0; i < kMessages; ++i) gateway.send_text("{}");
  int lines = 0;
  while (lines < kMessages && bridge.read_line() == "{}") ++lines;
  EXPECT_EQ(lines, kMessages);
}

TEST_F(Bridge, MessagesBeyondTheLibraryDefaultPassBothWays) {
  auto bridge = start();
  const std::string big = "\"" + std::string(20 * 1024 * 1024, 'a') + "\"";
  // Compared without printing them.
  gateway.send_text(big);
  EXPECT_EQ(text(), debug("c1", "Received from WebSocket"));
  EXPECT_TRUE(bridge->read_line() == big);
  bridge->write(big + "\n");
  EXPECT_EQ(text(), debug("c1", "Received from stdin"));
  EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
  EXPECT_TRUE(text() == big);
  // Over the limit: the library refuses it with a close (1009, too big), and
  // the failed read ends the session normally.
  gateway.send_text(std::string(64 * 1024 * 1024 + 1, 'b'));
  auto refused = gateway.next(30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Frame::Close);
  EXPECT_EQ(refused->close_code, 1009);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_EQ(bridge->stdout_rest(), "");
}

// A line and its notices leave in one write, done by the bridge itself; a
// ping that comes while the socket has taken only part of it is answered by
// the library after it, never inside it (the gateway would fail the
// connection on a frame cut in two).
TEST_F(Bridge, APongNeverCutsALineThatIsStillBeingWritten) {
  auto bridge = start();
  const std::string big = "\"" + std::string(20 * 1024 * 1024, 'a') + "\"";
  for (int round = 0; round < 3; ++round) {
    bridge->write(big + "\n");
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
    // The rest of that write, many times what the socket holds, is still on its way.
    gateway.send_ping();
    EXPECT_TRUE(text(30s) == big);
  }
  bridge->write("{\"after\":1}\n");
  EXPECT_EQ(text(), debug("c1", "Received from stdin"));
  EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
  EXPECT_EQ(text(), R"({"after":1})");
}

// A line over the limit is dropped as it is read and refused alone, by its
// length, as the gateway is told; the line after it goes on and is answered.
// A line at the limit still passes.
TEST_F(Bridge, ALineOverTheLimitIsRefusedAloneAndTheNextOneIsAnswered) {
  constexpr std::size_t kLimit = connector::kMaxLineBytes;
  constexpr std::size_t k100MiB = 100 * 1024 * 1024;
  const auto json_string = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; };
  const auto refusal = [](std::size_t bytes) {
    return log_frame("c1", "error",
                     "Error parsing JSON: line of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                         std::to_string(kLimit) + " bytes");
  };
  struct Case {
    std::string name;
    std::string line;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"100 MiB without a line feed until its end", std::string(k100MiB, 'x'), true},
      {"one byte over the limit", json_string(kLimit + 1), true},
      {"at the limit", json_string(kLimit), false},
  };
  auto bridge = start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string request = R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})";
    bridge->write(cases[i].line + "\n" + request + "\n");
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    if (cases[i].refused) {
      EXPECT_EQ(text(), refusal(cases[i].line.size()));
    } else {
      EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
      EXPECT_TRUE(text(30s) == cases[i].line);  // compared without printing it
    }
    EXPECT_EQ(text(), debug("c1", "Received from stdin"));
    EXPECT_EQ(text(), debug("c1", "Sending to WebSocket: JSON message"));
    EXPECT_EQ(text(), request);
    const std::string reply = R"({"id":)" + std::to_string(i) + R"(,"result":{}})";
    gateway.send_text(reply);
    EXPECT_EQ(text(), debug("c1", "Received from WebSocket"));
    EXPECT_EQ(bridge->read_line(), reply);
  }
  // The input ends inside a line over the limit.
  bridge->write(std::string(k100MiB, 'x'));
  bridge->close_stdin();
  EXPECT_EQ(text(), debug("c1", "Received from stdin"));
  EXPECT_EQ(text(), refusal(k100MiB));
  EXPECT_EQ(text(), info("c1", "Stdin channel disconnected."));
  expect_normal_close(*bridge, "c1");
  EXPECT_EQ(bridge->stdout_rest(), "");
}

// While the gateway reads nothing, the bridge stops reading its standard
// input once its queues are full, or once the lines on their way hold its
// line budget, with either reader, so that what it takes (and holds) stays
// bounded: the client application's writes wait instead.
class BridgeBackPressureInput : public testing::TestWithParam<BridgeProcess::Input> {};

TEST_P(BridgeBackPressureInput, StopsReadingWhileTheGatewayReadsNothing) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t line_bytes;
    int lines;
    std::size_t most_taken;  // what the bridge holds, and what the kernel buffers between the two processes
  };
  const Case cases[] = {
      // Either queue without its bound in bytes would add 50 MiB.
      {"150 MiB in lines of 512 KiB", 512 * 1024, 300,
       connector::kLineChannelBytes + connector::kOutboundBytes + 20 * kMiB},
      // Each stage holding one line (reader, channel, forwarder, queue, writer) would take 150 MiB.
      {"240 MiB in lines of 30 MiB", 30 * kMiB, 8, connector::kLineBudgetBytes + 20 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    input.reserve(c.lines * c.line_bytes);
    for (int i = 0; i < c.lines; ++i) {
      std::string line = R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","method":"tools/call","params":{"x":")";
      line += std::string(c.line_bytes - line.size() - 4, 'a');
      input += line + "\"}}\n";
    }
    TempDir dir;
    const auto file = dir / "input";
    if (GetParam() == BridgeProcess::Input::File) std::ofstream(file, std::ios::binary) << input;

    TestGateway gateway({TestGateway::Answer::Upgrade, /*read_frames=*/false});
    BridgeProcess bridge({"--ws-url", gateway.url()}, GetParam(), file.string());
    ASSERT_TRUE(gateway.handshake());
    // Full once it has taken nothing for a second after taking more than
    // this; a busy machine may pause it for a second earlier.
    const std::size_t forwards = std::min(c.line_bytes * 2, connector::kOutboundBytes);
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    std::size_t taken = 0;
    if (GetParam() == BridgeProcess::Input::File) {
      // How far the reader thread has read: the offset of its standard input.
      const std::string fdinfo = "/proc/" + std::to_string(bridge.pid()) + "/fdinfo/0";
      auto position = [&] {
        std::ifstream info(fdinfo);
        std::string key;
        std::size_t value = 0;
        while (info >> key >> value && key != "pos:") {
        }
        return value;
      };
      for (auto last = std::chrono::steady_clock::now();;) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = position();
        if (now != taken) {
          taken = now;
          last = std::chrono::steady_clock::now();
        } else if ((std::chrono::steady_clock::now() - last > 1s &&
                    (taken > forwards || std::chrono::steady_clock::now() > give_up)) ||
                   taken == input.size()) {
          break;
        }
      }
    } else {
      do {
        taken += bridge.write_until_stalled(std::string_view(input).substr(taken), 1s);
      } while (taken <= forwards && taken < input.size() && std::chrono::steady_clock::now() < give_up);
    }
    EXPECT_GT(taken, forwards) << "the bridge forwards until it is full";
    EXPECT_LT(taken, c.most_taken);
    EXPECT_FALSE(bridge.wait(0ms)) << "the bridge waits; it does not give up";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BridgeBackPressureInput,
                         testing::Values(BridgeProcess::Input::Pipe, BridgeProcess::Input::Socket,
                                         BridgeProcess::Input::File),
                         input_name);

TEST(BridgeConnect, FailuresExitOneWithTheReason) {
  TestGateway refusing({TestGateway::Answer::Refuse});
  const std::string free = "127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::string ws_url;
    std::string reason;  // the start of it
  };
  const std::vector<Case> cases = {
      {"ws://" + free + "/ws", "Connection refused"},
      {"wss://" + free + "/ws", "wss:// is not supported, only ws://"},
      {"http://" + free + "/ws", "unsupported URL scheme \\\"http\\\", only ws:// is supported"},
      {"ws:///ws", "the URL has no host"},
      {"not a url", "invalid URL ("},
      {refusing.url(), "the WebSocket handshake was declined with HTTP status 403"},
  };
  for (const auto& c : cases) {
    auto run = run_bridge({"--client-id", "x", "--ws-url", c.ws_url});
    EXPECT_EQ(run.status, 1) << c.ws_url;
    EXPECT_EQ(run.out, "");
    const std::string expected = "Error: \"Failed to connect to " + c.ws_url + "?client_id=x: " + c.reason;
    EXPECT_EQ(run.err.substr(0, expected.size()), expected);
    EXPECT_EQ(run.err.back(), '\n');
  }
}

TEST(BridgeConnect, GivesUpOnASilentGatewayAfterTenSeconds) {
  TestGateway silent({TestGateway::Answer::Silent});
  auto run = run_bridge({"--client-id", "x", "--ws-url", silent.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: \"Failed to connect to " + silent.url() + "?client_id=x: no answer within 10 s\"\n");
}

}  // namespace
}  // namespace qm::test
