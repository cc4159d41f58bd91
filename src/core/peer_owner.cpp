/*
 * Asks the kernel over netlink which user owns the far end of a TCP connection. The connection's
 * two addresses are read first, then swapped by fill_id so that they name the peer's socket
 * instead of ours. One request carries that id, and the replies are read until one gives a user id
 * or a reason to fail. Failures come back as text, with the system's own wording where an error
 * number is at hand.
 */
#include "core/peer_owner.hpp"

#include "core/unique_fd.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qm {

namespace {

std::string system_failure(std::string_view what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Fills the socket id of the peer's own socket: its source is the peer's
// address and port, its destination ours.
bool fill_id(inet_diag_sockid& id, const sockaddr_storage& local, const sockaddr_storage& peer) {
  if (local.ss_family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
    // Ports and addresses are in network byte order on both sides, so they are copied without
    // conversion.
    id.idiag_sport = theirs.sin_port;
    id.idiag_dport = ours.sin_port;
    // An IPv4 address fills only the first of the four 32-bit words; the others stay zero from the
    // caller's initialisation.
    std::memcpy(id.idiag_src, &theirs.sin_addr, sizeof theirs.sin_addr);
    std::memcpy(id.idiag_dst, &ours.sin_addr, sizeof ours.sin_addr);
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(peer);
    id.idiag_sport = theirs.sin6_port;
    id.idiag_dport = ours.sin6_port;
    std::memcpy(id.idiag_src, &theirs.sin6_addr, sizeof theirs.sin6_addr);
    std::memcpy(id.idiag_dst, &ours.sin6_addr, sizeof ours.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

Expected<uid_t, std::string> loopback_peer_uid(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return unexpected(system_failure("the connection's own address is unknown", errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return unexpected(system_failure("the connection's peer address is unknown", errno));
  }
  // fill_id looks at the local family alone and casts both addresses by it, so the two must match
  // before it is called.
  if (local.ss_family != peer.ss_family) return unexpected(std::string("the peer's address family differs"));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // Header and request travel as one message, so the length covers the whole struct.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its id
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = local.ss_family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request itself rules out no TCP state.
  query.request.idiag_states = ~0U;
  // A cookie would tie the lookup to one particular socket instance; this value tells the kernel
  // not to compare it.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!fill_id(query.request.id, local, peer)) return unexpected(std::string("the connection is not TCP over IP"));

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return unexpected(system_failure("the socket table cannot be queried", errno));
  // The kernel answers at once; this only bounds a kernel that never does.
  const timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  // The port id stays zero, which is the kernel's own netlink address.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return unexpected(system_failure("the socket table cannot be queried", errno));
  }

  // Aligned because the bytes are read in place as nlmsghdr records.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t size = ::recv(diag.get(), answer, sizeof answer, 0);
    if (size < 0 && errno == EINTR) continue;
    // A receive timeout also ends here: after one second without an answer recv fails with EAGAIN.
    if (size < 0) return unexpected(system_failure("the socket table did not answer", errno));
    auto length = static_cast<unsigned>(size);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // Netlink carries error numbers negated, hence -ENOENT here and the sign change below: -13
        // in the reply is described as error 13.
        if (error->error == -ENOENT) return unexpected(std::string("the peer's socket is not on this computer"));
        return unexpected(system_failure("the socket table refused the query", -error->error));
      }
      if (message->nlmsg_type == NLMSG_DONE) return unexpected(std::string("the peer's socket is not on this computer"));
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      // NLMSG_LENGTH adds the header's size, so a message too short for a whole inet_diag_msg is
      // passed over before the cast would read beyond it.
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The first complete answer decides, as the query names a single socket.
      return static_cast<uid_t>(found->idiag_uid);
    }
    // A non-empty datagram without a usable message leads to another recv; an empty one ends the
    // wait.
    if (size == 0) return unexpected(std::string("the socket table did not answer"));
  }
}

}  // namespace qm
