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
  auto outcome = async::block_on(one_thread.executor(), async::with_timeout(exchange(transport.get()), 20s));
  ASSERT_TRUE(outcome) << "a read waited for output that had come already";
  EXPECT_EQ(outcome->first, 300);
  EXPECT_EQ(outcome->second, "the child process exited with status 0");
  async::block_on(one_thread.executor(), transport->close());
}

TEST_F(ChildProcessTransportTest, EnforcesTheLimitsOnWhatThePeerSends) {
  Limits limits;
  limits.max_message_bytes = 1000;
  limits.max_json_depth = 10;
  auto deep = shell("printf '%s\\n' '[[[[[[[[[[[[1]]]]]]]]]]]]' '{\"ok\":1}'; head -c 5000 /dev/zero | tr '\\0' x",
                    limits);
  auto [messages, end] = drain(*deep);
  ASSERT_EQ(messages.size(), 1u);  // the too-deep line is skipped
  EXPECT_EQ(messages[0], *json::parse(R"({"ok":1})"));
  EXPECT_EQ(end, "a message from the child process exceeds 1000 bytes");
  run(deep->close());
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
  EXPECT_EQ(sent.error().to_string(), "writing to the child process failed: Broken pipe");
  run(transport->close());
}

}  // namespace
}  // namespace qm::mcp
