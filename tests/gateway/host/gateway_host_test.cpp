// The host every program runs its gateway in: built from a data folder, its
// local server on the port the system picks, and the shutdown that ends its
// tasks and leaves no child process behind.
#include "gateway/host/gateway_host.hpp"

#include "core/async/notifier.hpp"
#include "core/log_capture.hpp"
#include "gateway/api/raw_peer.hpp"
#include "gateway/gateway.hpp"
#include "support/async_test.hpp"
#include "support/support.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;

class GatewayHostTest : public qm::test::AsyncTest {
 protected:
  // Builds the host's gateway in a temporary folder and serves it on port 0:
  // the bound port.
  std::uint16_t build_and_serve() {
    auto listen = default_listen_address();
    listen.port = 0;
    auto built = host_.build(dir_.path(), listen);
    EXPECT_TRUE(built) << built.error();
    if (!built) return 0;
    auto listening = std::make_shared<std::promise<std::string>>();
    auto address = listening->get_future();
    host_.serve([listening](std::string bound) { listening->set_value(std::move(bound)); });
    if (address.wait_for(qm::test::kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the local server never listened";
      return 0;
    }
    const auto text = address.get();
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }

  qm::test::TempDir dir_;
  GatewayHost host_;
};

struct TaskTrace {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

// Waits until it is ended, noting in `trace` that it ran and that it ended.
async::Task<void> wait_forever(std::shared_ptr<TaskTrace> trace) {
  struct OnEnd {
    std::shared_ptr<TaskTrace> trace;
    ~OnEnd() { trace->ended = true; }
  } on_end{trace};
  trace->started = true;
  async::Notifier never;
  co_await never.wait();
}

// Ignores its stop: only the runtime's end can end it.
async::Task<void> wait_regardless(std::shared_ptr<TaskTrace> trace) {
  struct OnEnd {
    std::shared_ptr<TaskTrace> trace;
    ~OnEnd() { trace->ended = true; }
  } on_end{trace};
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  trace->started = true;
  async::Notifier never;
  for (;;) {
    try {
      co_await never.wait();
    } catch (const boost::system::system_error&) {
      // stopped: waits again
    }
  }
}

TEST_F(GatewayHostTest, ServesHealthUntilTheShutdownEndsItsTasks) {
  const auto port = build_and_serve();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(host_.gateway());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "database" / "gateway.db"));
  const auto health = qm::test::http_request(port, qm::test::get_request("/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  EXPECT_EQ(host_.local_server_port(), port);

  auto trace = std::make_shared<TaskTrace>();
  host_.spawn(wait_forever(trace), "waits forever");
  ASSERT_TRUE(qm::test::wait_until([&] { return trace->started.load(); }, "the task to start"));
  const auto report = host_.shutdown();
  EXPECT_TRUE(report.within_grace);
  EXPECT_EQ(report.left, std::vector<std::string>{});
  EXPECT_TRUE(trace->ended);
  EXPECT_FALSE(host_.gateway());
  EXPECT_FALSE(host_.local_server_port());
  EXPECT_THROW(qm::test::RawSocket{port}, std::runtime_error);
  EXPECT_TRUE(host_.shutdown().within_grace);  // again: nothing left to do
}

// What outlives the grace is named, and destroyed with the runtime all the
// same: nothing of it is left behind.
TEST_F(GatewayHostTest, AShutdownThatStopsHardNamesWhatWasLeftAndDestroysIt) {
  ASSERT_NE(build_and_serve(), 0);
  auto trace = std::make_shared<TaskTrace>();
  host_.spawn(wait_regardless(trace), "ignores its stop");
  ASSERT_TRUE(qm::test::wait_until([&] { return trace->started.load(); }, "the task to start"));
  log::ScopedCapture capture(log::LevelFilter::Warn);
  const auto report = host_.shutdown(100ms);
  EXPECT_FALSE(report.within_grace);
  EXPECT_EQ(report.left, std::vector<std::string>{"task ignores its stop"});
  EXPECT_TRUE(capture->contains("Stopping hard after the shutdown's grace of 100 ms: task ignores its stop still running"));
  EXPECT_TRUE(trace->ended) << "the task's frame outlived the runtime";
  EXPECT_EQ(trace.use_count(), 1);
}

// Holds the runtime's one thread for `hold` once stopped, as a frozen or
// starved gateway's thread is held, then ends as asked.
async::Task<void> hold_the_thread_when_stopped(std::shared_ptr<TaskTrace> trace, std::chrono::milliseconds hold) {
  trace->started = true;
  async::Notifier never;
  try {
    co_await never.wait();
  } catch (const boost::system::system_error&) {
    std::this_thread::sleep_for(hold);
    trace->ended = true;
    throw;
  }
}

// The grace is the clock's: a stop whose runtime was held past it is hard and
// says so, though every task had ended by the time its end could be seen;
// one that ended in time is within it. Either way the report says how long
// the stop took.
TEST(GatewayHostGraceTest, AStopIsWithinItsGraceOnlyWhenTheClockSaysSo) {
  struct Case {
    const char* what;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds grace;
    bool within;
  };
  const Case cases[] = {
      {"held past its grace", 400ms, 200ms, false},
      {"ended in time", 50ms, qm::test::kDeadline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qm::test::TempDir dir;
    GatewayHost host;
    auto listen = default_listen_address();
    listen.port = 0;
    ASSERT_TRUE(host.build(dir.path(), listen));
    auto trace = std::make_shared<TaskTrace>();
    host.spawn(hold_the_thread_when_stopped(trace, c.hold), "holds the thread");
    ASSERT_TRUE(qm::test::wait_until([&] { return trace->started.load(); }, "the task to start"));
    log::ScopedCapture capture(log::LevelFilter::Warn);
    const auto report = host.shutdown(c.grace);
    EXPECT_TRUE(trace->ended);
    EXPECT_EQ(report.within_grace, c.within);
    EXPECT_GE(report.took, c.hold);
    const auto messages = capture->messages();
    if (c.within) {
      EXPECT_EQ(messages, std::vector<std::string>{});
    } else {
      const std::string hard = "Stopping hard after the shutdown's grace of 200 ms: what it waited for was seen to "
                               "end only after";
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.rfind(hard, 0) == 0; }))
          << ::testing::PrintToString(messages);
    }
  }
}

TEST_F(GatewayHostTest, AShutdownWithAStdioServerRunningLeavesNoChild) {
  const auto port = build_and_serve();
  ASSERT_NE(port, 0);
  // A stdio server that never answers "hang", for the client "test".
  ServerFormData form;
  form.name = "stuck";
  form.transport = "stdio";
  form.command = "node '" + (qm::test::source_dir() / "tests/node/gateway_proxy/scripted_server.mjs").string() + "'";
  form.discovered.tools.push_back(*mcp::Tool::from_json(json::Value{{"name", "hang"}, {"inputSchema", {{"type", "object"}}}}));
  auto& db = *host_.gateway()->db;
  auto id = host_.block_on(db.upsert_server(std::nullopt, std::move(form)));
  ASSERT_TRUE(id);
  ASSERT_TRUE(host_.block_on(db.insert_client(ClientRecord{"test", "test", "Detected", "/tmp/test.json", 0, 0, std::nullopt})));
  ASSERT_TRUE(host_.block_on(db.set_client_servers("test", {*id})));

  qm::test::RawWebSocket ws(port);
  auto opened = ws.open("/ws?client_id=test");
  ASSERT_TRUE(opened && opened->status == 101);
  ASSERT_TRUE(ws.send_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang"}})"));
  ASSERT_TRUE(qm::test::wait_until([] { return !qm::test::descendant_pids().empty(); }, "the server to start"));

  host_.shutdown();
  EXPECT_TRUE(qm::test::descendant_pids().empty());
  EXPECT_TRUE(ws.socket().closed_within(qm::test::kDeadline));
}

}  // namespace
}  // namespace qm::gateway
