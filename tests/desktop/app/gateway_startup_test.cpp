/*
 * Starts and stops the gateway as the application does and checks the outcome through its log
 * records, its local port and the files it leaves. Records are captured from before the start, and
 * since the server reports from its own task, the tests wait for its records instead of expecting
 * them when start() returns. Failures are provoked from outside: no data folder, a file in the
 * folder's place, a port already taken. The last test runs two gateways in turn on one data
 * folder, so that the second finds what the first stored.
 */
#include "desktop/app/gateway_startup.hpp"

#include "core/log_capture.hpp"
#include "core/text.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qm::desktop {
namespace {

using Messages = std::vector<std::string>;

// Keeps to the records logged under app_lib. The constructor's database record is not among them,
// so the first test looks for it in the whole capture.
Messages app_records(const log::CaptureSink& sink) { return sink.messages("app_lib"); }

::testing::AssertionResult wait_for_record(const log::CaptureSink& sink, std::string_view prefix) {
  return test::wait_until(
      [&] {
        const auto messages = sink.messages("app_lib");
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
      },
      "a record \"" + std::string(prefix) + "...\"");
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool accepts_connections(std::uint16_t port) {
  // The address and port go in network byte order. A refused connection is an answer here, not a
  // test failure, so the result is returned and not asserted.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  ::close(fd);
  return connected;
}

TEST(GatewayStartup, RecordsItsStepsInOrderAndTheStopAsAStop) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  test::TempDir dir;
  const auto data_dir = dir.path() / "com.quillmesh.app";
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one being
  // available.
  GatewayStartup startup(0);
  ASSERT_TRUE(startup.start(data_dir));
  ASSERT_TRUE(startup.state() && startup.state()->gateway);
  EXPECT_TRUE(std::filesystem::exists(data_dir / "database" / "gateway.db"));
  // Any free port here, as the gateway reports it.
  ASSERT_TRUE(test::wait_until([&] { return startup.host().local_server_port().has_value(); }, "the local server"));
  const auto port = startup.host().local_server_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(accepts_connections(*port)) << *port;
  // The record names the address the server is bound to.
  constexpr std::string_view kInitialized = "REST API server initialized on ";
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  // The port can be known before its record is written. A stop at that moment might leave the
  // record out, and the search for it below would fail.
  ASSERT_TRUE(wait_for_record(capture.sink(), std::string(kInitialized) + address));
  startup.stop();
  EXPECT_FALSE(startup.host().local_server_port());

  Messages records = app_records(capture.sink());
  const Messages expected{
      "Gateway storage base path: " + debug_quote(data_dir.string()),
      "Initializing QuillMeshGateway...",
      "QuillMeshGateway initialized successfully.",
      "Application started successfully",
      "Gateway stopped",
  };
  // The server's own records come from its task, in this order, after the
  // gateway is built, at any point before the stop (the hook's last record
  // may come between them).
  const auto started = std::find(records.begin(), records.end(), "Gateway started successfully");
  const auto named = std::find(records.begin(), records.end(), std::string(kInitialized) + address);
  ASSERT_NE(started, records.end());
  ASSERT_NE(named, records.end());
  // An index above 2 places the server's start after the first three expected records, which end
  // with the gateway initialized.
  EXPECT_GT(started - records.begin(), 2);
  EXPECT_LT(started, named);
  // The two server records may lie at varying places among the others, so they are taken out once
  // their own order is checked. What remains must equal the expected five exactly. The second one
  // is searched for again, so that no iterator from before the first erase is used.
  records.erase(named);
  records.erase(std::find(records.begin(), records.end(), "Gateway started successfully"));
  EXPECT_EQ(records, expected);
  // The constructor's own records come between the hook's third and fourth.
  EXPECT_TRUE(capture->contains("Internal database setup complete."));
}

TEST(GatewayStartup, NoDataFolderFailsBeforeAnythingIsBuilt) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  GatewayStartup startup(0);
  // Hands over an error where the folder would be. It comes back unchanged, and not even the
  // storage path is recorded.
  const auto started = startup.start(unexpected(std::string("Failed to get app data directory")));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to get app data directory");
  EXPECT_EQ(app_records(capture.sink()), Messages{});
}

TEST(GatewayStartup, AGatewayThatCannotBeBuiltFailsWithTheConstructorsText) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  test::TempDir dir;
  const auto data_dir = dir.path() / "com.quillmesh.app";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // start. No database folder can be created beneath a regular file.
  std::ofstream(data_dir) << "a file where the data folder should be";
  GatewayStartup startup(0);
  const auto started = startup.start(data_dir);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Internal database setup failed: ")) << started.error();
  const auto records = app_records(capture.sink());
  // The failure is the third and last record, so nothing reports success after it.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], "CRITICAL: Gateway initialization failed: " + started.error());
}

TEST(GatewayStartup, APortInUseLeavesTheGatewayWithoutItsServer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks one and getsockname reads it back
  // below. The listener stays open to the end of the test, which keeps that port taken throughout.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  log::ScopedCapture capture(log::LevelFilter::Info);
  test::TempDir dir;
  GatewayStartup startup(ntohs(address.sin_port));
  ASSERT_TRUE(startup.start(dir.path() / "com.quillmesh.app"));
  ASSERT_TRUE(wait_for_record(capture.sink(), "Error starting gateway: "));
  // The start itself succeeds: a server that cannot bind is only recorded as an error and leaves
  // the application running.
  EXPECT_TRUE(capture->contains("Application started successfully"));
  EXPECT_FALSE(startup.host().local_server_port());
  startup.stop();
  const auto records = app_records(capture.sink());
  // A server that never started must not be recorded as stopped either.
  EXPECT_EQ(std::count(records.begin(), records.end(), "Gateway stopped"), 0);
  EXPECT_EQ(std::count(records.begin(), records.end(), "Gateway started successfully"), 0);
  EXPECT_FALSE(std::any_of(records.begin(), records.end(),
                           [](const std::string& m) { return m.starts_with("REST API server initialized"); }));
  ::close(listener);
}

// An edit killed between the naming of its new text and the swap (or just
// after the swap) leaves a name of ours beside the client's file, holding
// the file's text, API keys included. The next start removes it, without
// waiting for the next edit of that file; what is not ours stays, and the
// file is as it was.
TEST(GatewayStartup, WhatAKilledEditLeftBesideAClientsFileGoesAtTheNextStart) {
  test::TempDir dir;
  const auto data_dir = dir.path() / "com.quillmesh.app";
  const auto folder = dir.path() / "home" / ".config" / "Claude";
  const auto file = folder / "claude_desktop_config.json";
  const std::string text = R"({"mcpServers": {"other": {"env": {"API_KEY": "sk-secret"}}}})";
  std::filesystem::create_directories(folder);
  std::ofstream(file) << text;
  {
    // This first run only stores the client's record with the path of its file. It is gone at the
    // end of the block, before the leftover is written, so the removal has to come from the later
    // start.
    GatewayStartup startup(0);
    ASSERT_TRUE(startup.start(data_dir));
    const gateway::ClientRecord client{"c-1", "Claude", "Detected", file.string(), 1, 1, std::nullopt};
    ASSERT_TRUE(startup.host().block_on(startup.state()->gateway->db->insert_client(client)));
  }
  // The leftover is a hidden name made of the client's file name and the qm-edit mark. The other
  // file shares the beginning but lacks the mark, so a removal that went by the beginning alone
  // would take it too.
  const auto leftover = folder / ".claude_desktop_config.json.qm-edit-Ab12Cd";
  const auto not_ours = folder / ".claude_desktop_config.json.bak";
  std::ofstream(leftover) << text;
  std::ofstream(not_ours) << text;

  GatewayStartup startup(0);
  ASSERT_TRUE(startup.start(data_dir));
  // The removal is waited for, because it need not be finished when start() returns.
  EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(leftover); }, "the leftover removed"));
  startup.stop();
  EXPECT_TRUE(std::filesystem::exists(not_ours));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

}  // namespace
}  // namespace qm::desktop
