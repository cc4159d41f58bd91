#include "connector/standard_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::connector {

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Opens something onto `fd`, which is closed. Descriptors are handed out
// lowest first, so when every lower one is open the opened one is `fd`; it is
// moved there otherwise.
bool place(int opened, int fd) {
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool moved = ::dup2(opened, fd) == fd;
  ::close(opened);
  return moved;
}

bool stand_in_for_output(int fd) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  // The read end may itself have landed on a closed standard number.
  int write_end = ends[1];
  if (write_end != fd) {
    if (::dup2(write_end, fd) != fd) return false;
    ::close(write_end);
  }
  if (ends[0] != fd) ::close(ends[0]);
  return true;
}

}  // namespace

bool reserve_standard_fds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (is_open(fd)) continue;
    bool placed = false;
    if (fd == STDOUT_FILENO) {
      placed = stand_in_for_output(fd);
    } else {
      placed = place(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY), fd);
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace qm::connector
