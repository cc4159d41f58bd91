// The owner of a loopback peer, looked up in the kernel's socket table. That
// another user's connection is told apart is shown end to end (the e2e
// isolation test runs a bridge as another user).
#include "core/peer_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(PeerOwner, BothEndsOfAConnectionInThisProcessBelongToItsUser) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);

  Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(accepted.fd, 0);

  // From either end: the server's view of its client, the client's of the
  // listener it reached.
  for (const int end : {accepted.fd, client.fd}) {
    auto owner = loopback_peer_uid(end);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, ::geteuid());
  }

  // Once the peer has gone its socket may linger; a socket that is no
  // connection has no peer at all.
  Fd unconnected{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  auto none = loopback_peer_uid(unconnected.fd);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("peer address is unknown"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace qm
