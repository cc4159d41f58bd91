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

// A pipe whose read end is closed: its write end goes to `fd`. The read end
// usually lands on `fd` itself; moving the write end there closes it.
bool stand_in_for_output(int fd) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  if (ends[0] != fd) ::close(ends[0]);
  return place(ends[1], fd);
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
