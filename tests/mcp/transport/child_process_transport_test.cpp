#include "mcp/transport/child_process_transport.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log_capture.hpp"
#include "support/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "core/async/task_set.hpp"

#include "../mcp_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <set>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

async::Task<void> send_numbered(Transport* transport, int n, std::string filler, std::atomic<int>* ok) {
  // Built apart from the co_await: GCC 12 mishandles braced lists inside one.
  json::Value message = json::Value::object();
  message["n"] = n;
  message["f"] = std::move(filler);
  Outgoing outgoing{json::to_compact(message), std::nullopt};
  auto done = co_await transport->send(std::move(outgoing));
  if (done) ++*ok;
}

class ChildProcessTransportTest : public test::AsyncTest {
 protected:
  std::unique_ptr<Transport> shell(std::string script, Limits limits = {}) {
    ChildProcessTransportOptions options;
    options.process.program = "/bin/sh";
    options.process.args = {"-c", std::move(script)};
    options.limits = limits;
    auto transport = make_child_process_transport(runtime_.executor(), std::move(options));
    EXPECT_TRUE(transport);
    return std::move(*transport);
  }

  // Everything received until the stream ends, and how it ended.
  std::pair<std::vector<json::Value>, std::string> drain(Transport& transport) {
    return run([](Transport* transport) -> async::Task<std::pair<std::vector<json::Value>, std::string>> {
      std::vector<json::Value> messages;
      for (;;) {
        auto next = co_await transport->receive();
        if (!next) co_return std::pair{std::move(messages), next.error().to_string()};
        if (!*next) co_return std::pair{std::move(messages), std::string("end")};
        messages.push_back(std::move(**next));
      }
    }(&transport));
  }

};

TEST_F(ChildProcessTransportTest, SplitsTheOutputIntoMessages) {
  log::ScopedCapture capture;
  auto transport = shell(
      "printf '{\"a\":1}\\r\\n\\n   \\nnot json\\n{\"b\"'; sleep 0.1; printf ':2}\\n{\"c\":3}'; exit 5");
  auto [messages, end] = drain(*transport);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], *json::parse(R"({"a":1})"));
  EXPECT_EQ(messages[1], *json::parse(R"({"b":2})"));
  EXPECT_EQ(messages[2], *json::parse(R"({"c":3})"));
  EXPECT_EQ(end, "the child process exited with status 5");
  EXPECT_EQ(capture->for_target("mcp:transport").size(), 1u);
  run(transport->close());
}

// On one thread, as the gateway runs its servers: the child writes each next
// message as soon as it reads our answer to the last, that is while we still
// handle it, and we let the reactor poll (which takes the new output's
// readiness event) before receiving again. Each message arrives, and so does
// the end of the output that comes right after the last one.
TEST_F(ChildProcessTransportTest, OutputWrittenWhileThePreviousMessageIsHandledIsReceived) {
  async::Runtime one_thread(1);
  ChildProcessTransportOptions options;
  options.process.program = "/bin/sh";
  options.process.args = {"-c", "i=0; while [ $i -lt 300 ]; do echo \"{\\\"n\\\":$i}\"; read l; i=$((i+1)); done"};
  auto made = make_child_process_transport(one_thread.executor(), std::move(options));
  ASSERT_TRUE(made);
  std::unique_ptr<Transport> transport = std::move(*made);
  auto exchange = [](Transport* t) -> async::Task<std::pair<int, std::string>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (int n = 0;; ++n) {
      auto next = co_await t->receive();
      if (!next) co_return std::pair(n, next.error().to_string());
      EXPECT_EQ(**next, *json::parse("{\"n\":" + std::to_string(n) + "}"));
      auto sent = co_await t->send(Outgoing("{}"));
      EXPECT_TRUE(sent);
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  };
  auto outcome = async::block_on(one_thread.executor(), async::with_timeout(exchange(transport.get()), test::kDeadline));
  ASSERT_TRUE(outcome) << "a read waited for output that had come already";
  EXPECT_EQ(outcome->first, 300);
  EXPECT_EQ(outcome->second, "the child process exited with status 0");
  async::block_on(one_thread.executor(), transport->close());
}

// What each line a server prints becomes: a message (bytes that are not UTF-8
// and lone surrogates read as U+FFFD), an error answer to the request it
// answered when it is not JSON or too long to keep but its id can be read, or
// nothing; and the line after it is read as usual.
TEST_F(ChildProcessTransportTest, EveryLineIsAMessageAnAnswerToItsRequestOrSkipped) {
  Limits limits;
  limits.max_message_bytes = 1000;
  limits.max_json_depth = 10;
  const std::string fill(5000, 'x');
  const std::string not_json = R"({"error":{"code":-32603,"message":"the server sent a reply that is not JSON"},"id":)";
  const std::string too_large =
      R"({"error":{"code":-32603,"message":"the server's reply is larger than 1000 bytes"},"id":)";
  const struct {
    const char* name;
    std::string line;
    std::optional<std::string> received;  // compact JSON; nothing: skipped
  } cases[] = {
      {"raw bytes in a text", "{\"id\":1,\"result\":{\"text\":\"a\xff\xfe b\xc3\"}}",
       "{\"id\":1,\"result\":{\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd b\xef\xbf\xbd\"}}"},
      {"a lone surrogate", R"({"id":2,"result":{"text":"\ud83d!"}})", "{\"id\":2,\"result\":{\"text\":\"\xef\xbf\xbd!\"}}"},
      {"not JSON, the id first", R"({"jsonrpc":"2.0","id":3,"result":{"text":tru}})", not_json + "3,\"jsonrpc\":\"2.0\"}"},
      {"not JSON, the id last", R"({"result":{"text":"a" "b"},"jsonrpc":"2.0","id":"s4"})",
       not_json + "\"s4\",\"jsonrpc\":\"2.0\"}"},
      {"not JSON, no id", "Server listening on stdio", std::nullopt},
      {"not JSON, a request of the server's", R"({"jsonrpc":"2.0","id":5,"method":"ping",})", std::nullopt},
      {"too deep", R"({"id":6,"result":[[[[[[[[[[[[1]]]]]]]]]]]]})", not_json + "6,\"jsonrpc\":\"2.0\"}"},
      {"too long, the id first", R"({"jsonrpc":"2.0","id":7,"result":{"text":")" + fill + R"("}})",
       too_large + "7,\"jsonrpc\":\"2.0\"}"},
      {"too long, the id last", R"({"result":{"text":")" + fill + R"("},"jsonrpc":"2.0","id":8})",
       too_large + "8,\"jsonrpc\":\"2.0\"}"},
      {"too long, an id inside only", R"({"result":{"id":9,"text":")" + fill + R"("}})", std::nullopt},
      {"too long, a notification", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" + fill +
                                       R"("}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto lines = dir / "lines";
    {
      std::ofstream out(lines, std::ios::binary);
      out << c.line << "\n" << R"({"id":100,"result":{}})" << "\n";
    }
    auto transport = shell("cat '" + lines.string() + "'", limits);
    auto [messages, end] = drain(*transport);
    std::vector<std::string> received;
    // At most 200 bytes of each, so that a failure stays readable.
    for (const auto& message : messages) received.push_back(json::to_compact(message).substr(0, 200));
    std::vector<std::string> expected;
    if (c.received) expected.push_back(*c.received);
    expected.push_back(R"({"id":100,"result":{}})");
    EXPECT_EQ(received, expected);
    EXPECT_EQ(end, "the child process exited with status 0");
    run(transport->close());
  }
}

// A last line that is too long and has no newline still answers its request.
TEST_F(ChildProcessTransportTest, ALongLastLineWithoutItsNewlineIsAnsweredToo) {
  Limits limits;
  limits.max_message_bytes = 1000;
  auto transport = shell("printf '{\"id\":4,\"result\":{\"text\":\"'; head -c 300000 /dev/zero | tr '\\0' x", limits);
  auto [messages, end] = drain(*transport);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["id"], 4);
  EXPECT_EQ(messages[0]["error"]["message"], "the server's reply is larger than 1000 bytes");
  EXPECT_EQ(end, "the child process exited with status 0");
  run(transport->close());
}

TEST_F(ChildProcessTransportTest, ConcurrentSendsArriveWhole) {
  auto transport = shell("cat");
  constexpr int kSenders = 16;
  // Each message is larger than a pipe's buffer, so writes are partial.
  const std::string filler(200 * 1024, 'x');
  auto sent = run([](Transport* transport, std::string filler) -> async::Task<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<async::TaskHandle> senders;
    std::atomic<int> ok = 0;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(async::spawn(executor, send_numbered(transport, i, filler, &ok)));
    }
    std::set<int> seen;
    while (seen.size() < kSenders) {
      auto next = co_await transport->receive();
      if (!next || !*next) break;
      if ((**next)["f"] == filler) seen.insert((**next)["n"].get<int>());
    }
    for (auto& sender : senders) co_await sender.join();
    co_return ok == kSenders ? static_cast<int>(seen.size()) : -1;
  }(transport.get(), filler));
  EXPECT_EQ(sent, kSenders);
  run(transport->close());
}

TEST_F(ChildProcessTransportTest, CloseEndsTheChildAndTheStream) {
  auto transport = shell("cat");
  run(transport->close());
  EXPECT_TRUE(test::wait_no_descendants());
  auto [messages, end] = drain(*transport);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(end.rfind("the child process ", 0), 0u) << end;
  auto sent = run(transport->send(Outgoing{"{}", std::nullopt}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Closed);
}

TEST_F(ChildProcessTransportTest, SendingToAChildThatHasGoneFails) {
  auto transport = shell("exit 0");
  auto [messages, end] = drain(*transport);
  EXPECT_EQ(end, "the child process exited with status 0");
  auto sent = run(transport->send(Outgoing{"{}", std::nullopt}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Closed);
  EXPECT_EQ(sent.error().to_string(), "the child process closed its input");
  run(transport->close());
}

}  // namespace
}  // namespace qm::mcp
