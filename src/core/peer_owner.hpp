// Who is on the other end of a loopback connection. The kernel's socket
// table knows the owner of every socket on this computer; the peer of a
// connection to 127.0.0.1 is one of them, found by the connection's two
// addresses and ports (a netlink sock_diag lookup, as `ss -e` makes). The
// gateway asks it of the bridges it accepts, a bridge of the listener it
// reached.
#pragma once

#include "core/result.hpp"

#include <sys/types.h>

#include <string>

namespace qm {

// The user id that owns the peer's socket of the connected TCP socket `fd`.
// Fails with a one-line reason when the peer is not on this computer or its
// socket cannot be found (it may have gone already).
Expected<uid_t, std::string> loopback_peer_uid(int fd);

}  // namespace qm
