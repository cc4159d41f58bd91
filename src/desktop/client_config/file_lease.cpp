#include "desktop/client_config/file_lease.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

namespace qm::desktop::client_config::detail {

namespace {

constexpr const char* kBreakTimeFile = "/proc/sys/fs/lease-break-time";
// Where the setting cannot be read: its smallest value but none.
constexpr std::chrono::milliseconds kShortestBreakTime{1000};
// The kernel counts the break time in clock ticks from the moment a process
// asked; a tick is at most 10 ms.
constexpr std::chrono::milliseconds kTickMargin{50};

// File systems whose leases follow what their server delegated to this
// computer: a lease there keeps out nobody on another computer, and one
// refused says nothing about who has the file open.
bool leases_follow_a_server(int fd) {
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return true;
  switch (static_cast<unsigned long>(about.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// fs.lease-break-time; zero: no time-out at all.
std::chrono::milliseconds break_time() {
  const UniqueFd file(::open(kBreakTimeFile, O_RDONLY | O_CLOEXEC));
  if (!file) return kShortestBreakTime;
  char text[32] = {};
  const ssize_t got = ::read(file.get(), text, sizeof text - 1);
  if (got <= 0) return kShortestBreakTime;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || seconds < 0) return kShortestBreakTime;
  return std::chrono::seconds(seconds);
}

}  // namespace

Expected<FileLease, NoLease> FileLease::take(int fd, LeaseKind kind, int* error) {
  const auto refused = [&](int why) -> Expected<FileLease, NoLease> {
    if (error) *error = why;
    return unexpected(NoLease::kUnavailable);
  };
  if (leases_follow_a_server(fd)) return refused(EOPNOTSUPP);
  const auto taken = std::chrono::steady_clock::now();
  const auto waits = break_time();
  // Set before every lease: giving one back clears it.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return refused(errno);
  if (::fcntl(fd, F_SETLEASE, kind == LeaseKind::kRead ? F_RDLCK : F_WRLCK) != 0) {
    // EACCES: a file of another owner, without CAP_LEASE; EINVAL: no leases
    // on this file system, or leases switched off (fs.leases-enable).
    if (errno == EAGAIN) return unexpected(NoLease::kHeld);
    return refused(errno);
  }
  FileLease lease(fd, kind, taken, waits);
  // A break must never be signalled as SIGIO.
  if (::fcntl(fd, F_GETSIG) != SIGURG) {
    lease.release();
    return refused(EINVAL);
  }
  return lease;
}

FileLease::FileLease(int fd, LeaseKind kind, std::chrono::steady_clock::time_point taken,
                     std::chrono::milliseconds break_time)
    : fd_(fd), kind_(kind), taken_(taken), break_time_(break_time) {}

FileLease::FileLease(FileLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), taken_(other.taken_), break_time_(other.break_time_) {}

Asked FileLease::asked() const {
  // While it is being broken the kernel answers what the lease is to
  // become: nothing for an opener for writing, a read lease for a reader.
  const int now = ::fcntl(fd_, F_GETLEASE);
  const int held = kind_ == LeaseKind::kRead ? F_RDLCK : F_WRLCK;
  if (now == held) return Asked::kNobody;
  return now == F_RDLCK ? Asked::kToRead : Asked::kToWrite;
}

bool FileLease::may_have_let_through(std::chrono::steady_clock::time_point moment) const {
  return break_time_.count() > 0 && moment - taken_ + kTickMargin >= break_time_;
}

void FileLease::release() {
  if (fd_ < 0) return;
  (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  fd_ = -1;
}

}  // namespace qm::desktop::client_config::detail
