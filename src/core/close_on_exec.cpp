/*
 * Adds FD_CLOEXEC to the descriptor's existing flags, skipping the write when already set.
 */
#include "core/close_on_exec.hpp"

#include <fcntl.h>

namespace qm {

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace qm
