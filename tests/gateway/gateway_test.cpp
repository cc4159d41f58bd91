/*
 * Builds a gateway in a temporary folder and checks the finished object, the log records under one
 * target, and the error returned when setup fails. Each test goes through the fixture's build,
 * which runs gateway_new to its Result, so nothing is still pending when the expectations start. A
 * log capture is opened right before the build it watches.
 */
#include "gateway/gateway.hpp"
#include "gateway/proxy/proxy_manager.hpp"

#include "core/log_capture.hpp"
#include "db/db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kGatewayNewTarget = "system:Gateway::new";

class GatewayNew : public AsyncTest {
 protected:
  qm::test::TempDir dir;
  SocketAddress addr{boost::asio::ip::make_address_v4("127.0.0.1"), 11111};

  Result<std::unique_ptr<QuillMeshGateway>> build(std::filesystem::path base) {
    return run(gateway_new(addr, std::move(base)));
  }
};

TEST_F(GatewayNew, BuildsTheSharedPartsAroundOneStorageHandle) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  auto gateway = build(dir.path());
  ASSERT_TRUE(gateway) << gateway.error();
  EXPECT_THAT(capture->messages(kGatewayNewTarget),
              ElementsAre("Initializing QuillMeshGateway...", "Internal database setup complete.",
                          "ProxyManager initialized."));
  for (const auto& record : capture->for_target(kGatewayNewTarget)) {
    EXPECT_EQ(record.level, log::Level::Info);
    EXPECT_EQ(record.module_path, "qm_gateway::server");
  }
  auto& g = **gateway;
  EXPECT_EQ(g.addr.ip, addr.ip);
  EXPECT_EQ(g.addr.port, 11111);
  EXPECT_EQ(g.db.use_count(), 3);  // the gateway's, and the proxy manager's servers and credentials
  EXPECT_EQ(g.proxy_manager->connection_count(), 0u);
  // The storage works.
  EXPECT_EQ(run(g.db->list_server_templates()).value().size(), 2u);
}

TEST_F(GatewayNew, QuietBelowInfoAndCurrentOnTheSecondStart) {
  ASSERT_TRUE(build(dir.path()));
  // Opened only after the first build, so the records are those of the second start, on a folder
  // that already holds a database.
  log::ScopedCapture capture(log::LevelFilter::Warn);
  auto again = build(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(capture->records(), IsEmpty());
}

TEST_F(GatewayNew, AnAddressInUseIsNeitherCheckedNorBound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Value initialisation leaves sin_port at zero, so bind takes a free port from the system, which
  // getsockname then reads back.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ::listen(fd, 1);
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  addr.port = ntohs(bound.sin_port);
  auto gateway = build(dir.path());
  ::close(fd);
  // The socket is closed before this assertion, since a failing ASSERT returns from the test at
  // once.
  ASSERT_TRUE(gateway);
  EXPECT_EQ((*gateway)->addr.port, addr.port);
}

TEST_F(GatewayNew, SetupFailureIsItsOnlyFailure) {
  // A regular file occupies the name of the folder that setup must create, which forces the
  // failure.
  std::ofstream(dir / "database") << "a file where the folder goes";
  log::ScopedCapture capture(log::LevelFilter::Trace);
  auto gateway = build(dir.path());
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().kind(), GatewayError::Kind::DbConnection);
  EXPECT_THAT(*gateway.error().text(), StartsWith("Internal database setup failed: failed to create folder "));
  // Even at Trace the opening message stands alone: the two later messages of a good start are
  // absent after a failed setup.
  EXPECT_THAT(capture->messages(kGatewayNewTarget), ElementsAre("Initializing QuillMeshGateway..."));
}

}  // namespace
}  // namespace qm::gateway::test
