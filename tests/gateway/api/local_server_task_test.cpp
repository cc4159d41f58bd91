// The local server's start-up task: its two start records, a port already in
// use, and the end of every connection when the task is aborted.
#include "gateway/api/local_server_task.hpp"

#include "core/async/task_set.hpp"
#include "core/log_capture.hpp"
#include "gateway/api/raw_peer.hpp"
#include "gateway/gateway.hpp"
#include "support/async_test.hpp"
#include "support/support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

namespace qm::gateway {
namespace {

using namespace std::chrono_literals;

// Members of this fixture outlive a test's locals, so the gateway a test builds is destroyed
// before the log capture and the directory it was given.
class LocalServerTaskTest : public test::AsyncTest {
 protected:
  // An EXPECT in this non-void helper cannot stop the test. A failed build is reported with its
  // error and comes back as null, so callers must assert on the pointer before using it.
  std::unique_ptr<QuillMeshGateway> build(std::uint16_t port) {
    auto built = async::block_on(
        runtime_.executor(), gateway_new(SocketAddress{boost::asio::ip::make_address("127.0.0.1"), port}, dir_.path()));
    EXPECT_TRUE(built) << built.error();
    return std::move(built).value_or(nullptr);
  }

  std::vector<log::CapturedRecord> server_records() {
    std::vector<log::CapturedRecord> out;
    for (auto& r : log_->records()) {
      // The "starting on" record has the target system:rest_server, so it is picked by its message
      // prefix. Other records of that target, such as client registrations, stay out of the count.
      if (r.target == "app_lib" || r.message.rfind("REST API server", 0) == 0) out.push_back(r);
    }
    return out;
  }

  log::ScopedCapture log_{log::LevelFilter::Info};
  qm::test::TempDir dir_;
};

TEST_F(LocalServerTaskTest, ServesUntilAbortedAfterItsTwoStartRecords) {
  auto gateway = build(0);
  ASSERT_TRUE(gateway);
  // Shared ownership keeps the lambda copyable although a promise is move-only.
  auto listening = std::make_shared<std::promise<std::string>>();
  auto bound = listening->get_future();
  async::TaskHandle task = async::spawn(
      runtime_.executor(),
      run_local_server(*gateway,
                       [listening](std::string address, std::uint16_t) { listening->set_value(std::move(address)); }),
      "local server");
  // The test holds the promise too, so it is never broken. If the callback did not run, get()
  // would block forever without this bounded wait.
  ASSERT_EQ(bound.wait_for(qm::test::kDeadline), std::future_status::ready);
  const std::string address = bound.get();
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  ASSERT_NE(port, 0);

  const auto health = qm::test::http_request(port, qm::test::get_request("/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const auto records = server_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "system:rest_server");
  EXPECT_EQ(records[0].module_path, "qm_gateway::server");
  EXPECT_EQ(records[0].message, "REST API server starting on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(records[1].target, "app_lib");
  EXPECT_EQ(records[1].module_path, "app_lib");
  EXPECT_EQ(records[1].message, "Gateway started successfully");

  // Aborted, the task ends every session before it returns. The upgrade's
  // answer may reach us before the session has begun (an abort then ends
  // the connection without one), so the abort waits for the session.
  qm::test::RawWebSocket ws(port);
  ASSERT_EQ(ws.open("/ws?client_id=x")->status, 101);
  ASSERT_TRUE(log_->wait_until(
      [](const std::vector<log::CapturedRecord>& records) {
        return std::any_of(records.begin(), records.end(), [](const log::CapturedRecord& r) {
          return r.message.rfind("Registered WebSocket client: rest-ws-", 0) == 0;
        });
      },
      10s));
  task.abort();
  // The join must come before the log and socket checks: abort() alone does not wait for the
  // sessions to end.
  async::block_on(runtime_.executor(), task.join());
  const auto messages = log_->messages("system:rest_server");
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("Removed proxy for WebSocket client: rest-ws-", 0) == 0;
  }));
  EXPECT_TRUE(ws.socket().closed_within(qm::test::kDeadline));
  // The listener is gone as well: the RawSocket constructor throws when connect is refused.
  EXPECT_THROW(qm::test::RawSocket{port}, std::runtime_error);
}

TEST_F(LocalServerTaskTest, APortInUseIsOneErrorRecordAndTheTaskEnds) {
  boost::asio::io_context io;
  // Binds to a free port and listens there until the test ends, which keeps the port taken. The
  // io_context never needs to run.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto gateway = build(holder.local_endpoint().port());
  ASSERT_TRUE(gateway);
  // Runs the task directly instead of spawning it. If it kept serving, block_on would not return,
  // so reaching the next line shows that the task ended.
  async::block_on(runtime_.executor(), run_local_server(*gateway));

  const auto records = server_records();
  // One record in all means that no "REST API server starting" record was written for the failed
  // bind.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "app_lib");
  EXPECT_EQ(records[0].message.rfind("Error starting gateway: ", 0), 0u) << records[0].message;
  EXPECT_NE(records[0].message.find("Address already in use"), std::string::npos) << records[0].message;
}

}  // namespace
}  // namespace qm::gateway
