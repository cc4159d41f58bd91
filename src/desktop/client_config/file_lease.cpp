#include "desktop/client_config/file_lease.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace qm::desktop::client_config::detail {

namespace {

constexpr const char* kBreakTimeFile = "/proc/sys/fs/lease-break-time";
// Where the setting cannot be read: its smallest value but none.
constexpr std::chrono::milliseconds kShortestBreakTime{1000};
// The kernel counts the break time in clock ticks from the moment a process
// asked; a tick is at most 10 ms.
constexpr std::chrono::milliseconds kTickMargin{50};

// File systems where a lease keeps out only the writers that go through
// this kernel's view of the file: those whose leases follow what their
// server delegated to this computer (a writer on another computer), and
// FUSE, where a writer through another view of the same files (the folder
// behind a bind mount, the far side of sshfs) never meets the lease. One
// refused there says nothing about who has the file open either.
bool leases_keep_out_too_few(int fd) {
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return true;
  switch (static_cast<unsigned long>(about.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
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
  if (leases_keep_out_too_few(fd)) return refused(EOPNOTSUPP);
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

Held FileLease::held() const {
  // While it is being broken the kernel answers what the lease is to
  // become: nothing for an opener for writing, a read lease for a reader.
  // A lease whose break time ran out is taken back at this very call.
  const int now = ::fcntl(fd_, F_GETLEASE);
  const int kept = kind_ == LeaseKind::kRead ? F_RDLCK : F_WRLCK;
  if (now == kept) return Held::kAlone;
  // A write lease becoming (or become) a read lease: readers only.
  if (now == F_RDLCK) return Held::kReaderWaits;
  // Nothing now: being broken for a writer, or gone.
  if (now < 0 || !still_listed() || may_be_taken_back()) return Held::kTakenBack;
  return Held::kWriterWaits;
}

bool FileLease::may_be_taken_back() const {
  return break_time_.count() > 0 && std::chrono::steady_clock::now() - taken_ + kTickMargin >= break_time_;
}

bool FileLease::still_listed() const {
  // "lock:\t1: LEASE  BREAKING  UNLCK 4242 fe:00:10953059 0 EOF": the locks
  // of this open file, a lease being broken included.
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd_);
  const UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return true;
  char text[4096];
  const ssize_t got = ::read(info.get(), text, sizeof text);
  if (got <= 0) return true;
  return std::string_view(text, static_cast<std::size_t>(got)).find(" LEASE ") != std::string_view::npos;
}

void FileLease::release() {
  if (fd_ < 0) return;
  (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  fd_ = -1;
}

}  // namespace qm::desktop::client_config::detail
