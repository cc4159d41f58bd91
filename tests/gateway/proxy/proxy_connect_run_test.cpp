// A proxy's connect run and the end of its connection: once the connection
// has ended no further server starts, and the servers started go with their
// processes. The servers are real child processes that say when they start.
#include "gateway/proxy/proxy.hpp"
#include "gateway/proxy/websocket_client.hpp"

#include "core/async/task_set.hpp"
#include "proxy_test_support.hpp"
#include "support/support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace qm::gateway {
namespace {

// When the connection ends, counted from the start of the run.
enum class ConnectionEnd { Never, BeforeTheRun, AfterTheFirstStart };

struct EndCase {
  const char* what;
  ConnectionEnd end;
  bool connected;                 // what the run gives
  std::set<std::string> started;  // the servers that started
  std::set<std::string> unknown;  // servers that may have started or not (ended at once)
};

// In the turn after the one it is started in: on a runtime of one thread,
// after the run has started its first server and before it looks again.
async::Task<void> end_in_next_turn(std::shared_ptr<WebSocketClient> client) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  client->end();
}

async::Task<bool> run_ending(std::shared_ptr<QuillMeshProxy> proxy, std::shared_ptr<WebSocketClient> client,
                              ConnectionEnd end) {
  if (end == ConnectionEnd::BeforeTheRun) client->end();
  async::TaskHandle ender;
  if (end == ConnectionEnd::AfterTheFirstStart) ender = async::spawn(proxy->sequence(), end_in_next_turn(client));
  const bool connected = co_await proxy->connect_configured_servers();
  co_await ender.join();
  co_return connected;
}

// The proxy's tasks end and the proxy goes, on its sequence.
async::Task<void> stop_and_release(std::shared_ptr<QuillMeshProxy> proxy) {
  co_await proxy->stop();
  proxy.reset();
}

std::set<std::string> started_names(const std::filesystem::path& file) {
  std::set<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Servers "a", "b" and "c" that answer initialize after `delay_ms`, each
// writing its name to `started` as it starts.
std::vector<ServerRecord> slow_servers(const std::filesystem::path& started, const std::string& delay_ms) {
  std::vector<ServerRecord> servers;
  for (const char* name : {"a", "b", "c"}) {
    ServerRecord server = test::record(name);
    server.command =
        "exec '" + (qm::test::binary_dir() / "tests" / "slow_server").string() + "' " + name + " " + delay_ms;
    server.env = EnvMap{{"SLOW_SERVER_STARTED", started.string()}};
    servers.push_back(std::move(server));
  }
  return servers;
}

TEST(ProxyConnectRun, AConnectionThatHasEndedStartsNoFurtherServer) {
  const EndCase cases[] = {
      {"open throughout", ConnectionEnd::Never, true, {"a", "b", "c"}, {}},
      {"ended before the run", ConnectionEnd::BeforeTheRun, false, {}, {}},
      {"ended once the first server has started", ConnectionEnd::AfterTheFirstStart, false, {}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qm::test::TempDir dir;
    const auto started = dir.path() / "started";
    auto servers = slow_servers(started, "0");
    {
      // One thread: the connection ends in a known turn of the run.
      async::Runtime runtime(1);
      auto [client, outbound] = make_websocket_client("rest-ws-1");
      auto proxy = QuillMeshProxy::create(runtime.executor(), std::move(servers), nullptr, client);
      EXPECT_EQ(async::block_on(runtime.executor(), run_ending(proxy, client, c.end)), c.connected);
      async::block_on(runtime.executor(), stop_and_release(std::move(proxy)));
      // The servers end with the proxy that started them, on the runtime that runs their ends.
      EXPECT_TRUE(qm::test::wait_no_descendants());
    }
    std::set<std::string> seen = started_names(started);
    for (const auto& name : c.unknown) seen.erase(name);
    EXPECT_EQ(seen, c.started);
  }
}

// Ends the connection once every one of `names` has started (and waits for
// its initialize answer).
async::Task<void> end_once_started(std::shared_ptr<WebSocketClient> client, std::filesystem::path file,
                                   std::set<std::string> names) {
  const auto deadline = async::Clock::now() + qm::test::kDeadline;
  while (started_names(file) != names && async::Clock::now() < deadline) {
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
  client->end();
}

// Servers that answer initialize only after two minutes: the connection's
// end, while they wait, ends the run at once instead of after them, and their
// processes go.
TEST(ProxyConnectRun, AConnectionThatEndsWhileItsServersInitializeEndsTheRunAtOnce) {
  qm::test::TempDir dir;
  const auto started = dir.path() / "started";
  auto servers = slow_servers(started, "120000");
  async::Runtime runtime(1);
  auto [client, outbound] = make_websocket_client("rest-ws-1");
  auto proxy = QuillMeshProxy::create(runtime.executor(), std::move(servers), nullptr, client);
  auto ender = async::spawn(runtime.executor(), end_once_started(client, started, {"a", "b", "c"}));
  auto run = [](std::shared_ptr<QuillMeshProxy> proxy) -> async::Task<std::optional<bool>> {
    co_return co_await async::with_timeout(proxy->connect_configured_servers(), qm::test::kDeadline);
  };
  const auto connected = async::block_on(runtime.executor(), run(proxy));
  ASSERT_TRUE(connected) << "the run waited for its servers";
  EXPECT_FALSE(*connected);
  EXPECT_EQ(started_names(started), (std::set<std::string>{"a", "b", "c"}));
  async::block_on(runtime.executor(), stop_and_release(std::move(proxy)));
  EXPECT_TRUE(qm::test::wait_no_descendants());
}

}  // namespace
}  // namespace qm::gateway
