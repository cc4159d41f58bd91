#include "desktop/client_config/edit_in_place.hpp"

#include "core/os_error.hpp"
#include "desktop/client_config/edit_staging.hpp"
#include "desktop/client_config/file_lease.hpp"
#include "desktop/client_config/open_writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace qm::desktop::client_config::detail {

namespace {

// Non-blocking: a lease that another program holds on the file fails the
// open at once (as a holder), where it would otherwise wait for it.
UniqueFd open_for_rewrite(const Target& target) {
  return UniqueFd(::openat(target.dir.get(), target.name.c_str(),
                           O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
}

ConfigError no_lease_here(const Target& target, int error) {
  const std::string_view why = error == EACCES || error == EPERM
                                   ? "only its owner can keep other programs out of it meanwhile"
                                   : "this file system cannot keep other programs out of it meanwhile";
  return failure(kWriteFailed,
                 target.shown + " has other names (hard links) and is rewritten in place, but " + std::string(why));
}

}  // namespace

int overwrite(int fd, std::string_view text) {
  if (const int error = write_all_at(fd, text, 0)) return error;
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

WriteResult write_kept_out(const Target& target, Snapshot& read, std::string_view text, const EditOptions& options,
                           const std::function<ConfigResult<void>()>& before_writing) {
  read.file.reset();
  if (!options.leases) return unexpected(no_lease_here(target, EINVAL));
  // The file opened, and everyone else out of it: those who hold it open
  // are waited for, with the file at its name.
  UniqueFd file;
  std::optional<FileLease> lease;
  const auto give_up = std::chrono::steady_clock::now() + options.writers_bound;
  for (;;) {
    if (!file) {
      file = open_for_rewrite(target);
      if (!file && errno != EWOULDBLOCK) return unexpected(write_failure(errno));
      struct stat status {};
      if (file && (::fstat(file.get(), &status) != 0 || status.st_ino != read.status.st_ino ||
                   status.st_dev != read.status.st_dev)) {
        return Outcome::kChanged;
      }
    }
    if (file) {
      int error = 0;
      auto taken = FileLease::take(file.get(), LeaseKind::kWrite, &error);
      if (taken) {
        lease.emplace(std::move(*taken));
        break;
      }
      if (taken.error() == NoLease::kUnavailable) return unexpected(no_lease_here(target, error));
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return unexpected(held_open(read.status, target.name, target.shown, false));
    }
    step(options, EditStep::kWaiting);
    std::this_thread::sleep_for(kWriterPoll);
  }

  // Nobody can write it now: what it holds is what was read, or the edit starts over.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return unexpected(write_failure(errno));
  if (!same_file(status, read.status) || !same_time(status.st_ctim, read.status.st_ctim)) return Outcome::kChanged;
  auto unchanged = holds_exactly(file.get(), *read.bytes);
  if (!unchanged) return unexpected(write_failure(unchanged.error()));
  if (!*unchanged || !folder_in_place(target)) return Outcome::kChanged;
  if (before_writing) {
    if (auto ready = before_writing(); !ready) return unexpected(std::move(ready.error()));
  }

  // The old bytes back, should the write go wrong or a writer ask for the
  // file meanwhile; the caller's copy stays when even that fails.
  const auto undo = [&](int error) -> WriteResult {
    if (const int again = overwrite(file.get(), *read.bytes)) {
      std::string fault = error != 0 ? os_error_text(error) + "; " : std::string();
      return unexpected(failure(kWriteFailed, fault + "the file could not be put back: " + os_error_text(again)));
    }
    if (error != 0) return unexpected(write_failure(error));
    return Outcome::kChanged;
  };
  step(options, EditStep::kWriting);
  if (const int error = write_all_at(file.get(), text, 0)) return undo(error);
  step(options, EditStep::kTruncating);
  if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) return undo(errno);
  const auto written = std::chrono::steady_clock::now();
  if (::fsync(file.get()) != 0) return undo(errno);

  const Asked asked = lease->asked();
  // Let through by the kernel before the write was done: what it wrote may
  // be anywhere in the file, and nothing more is written over it.
  if (asked != Asked::kNobody && lease->may_have_let_through(written)) return unexpected(changed_failure());
  struct stat at_name {};
  const bool in_place = ::fstatat(target.dir.get(), target.name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                        at_name.st_dev == status.st_dev && at_name.st_ino == status.st_ino;
  // A writer waits, or another file took the name (a save by a rename):
  // the file as it was, before anyone is let through.
  if (asked == Asked::kToWrite || !in_place) return undo(0);
  return Outcome::kWritten;
}

}  // namespace qm::desktop::client_config::detail
