#include "desktop/client_config/edit_in_place.hpp"

#include "core/os_error.hpp"
#include "desktop/client_config/edit_staging.hpp"
#include "desktop/client_config/file_lease.hpp"
#include "desktop/client_config/open_writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

namespace qm::desktop::client_config::detail {

namespace {

// The piece of the text written between two looks at the lease.
constexpr std::size_t kWriteStep = 64 * 1024;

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

// How a write under the lease ended.
enum class Step {
  kDone,         // all of it written, or a write failed (`error`)
  kWriterWaits,  // stopped before a piece: a writer waits (only where `writer_stops`)
  kTakenBack,    // stopped before a piece: the kernel took the lease back
};

// `text` over the file from its start, in pieces of kWriteStep, the lease
// asked before each, so that a process that asks for the file waits no
// longer than one piece takes before the edit sees it. `reached` (when
// given) counts the bytes written.
Step write_under(int fd, std::string_view text, const FileLease& lease, bool writer_stops, int& error,
                 std::size_t* reached = nullptr) {
  for (std::size_t offset = 0; offset < text.size(); offset += kWriteStep) {
    const Held now = lease.held();
    if (now == Held::kTakenBack) return Step::kTakenBack;
    if (now == Held::kWriterWaits && writer_stops) return Step::kWriterWaits;
    const std::string_view piece = text.substr(offset, kWriteStep);
    if (reached) *reached = offset + piece.size();  // counted before the write: a failed one may have begun
    if ((error = write_all_at(fd, piece, static_cast<off_t>(offset))) != 0) return Step::kDone;
  }
  return Step::kDone;
}

}  // namespace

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

  // Every step that writes the file (each piece of the text, the
  // truncation) asks the lease first. Once a writer waits, the bytes written
  // so far go back before it is let through, and the edit starts over on its
  // save; once the kernel took the lease back, nothing more is written, not
  // even the old bytes, which could land over that writer's save.
  std::size_t reached = 0;  // how much of the text is in the file
  bool truncated = false;
  const auto put_back = [&](int error) -> WriteResult {
    const std::string_view old = *read.bytes;
    // The old bytes where the text went, and the file cut back to their end.
    const std::string_view span = old.substr(0, truncated ? old.size() : std::min(reached, old.size()));
    int again = 0;
    if (write_under(file.get(), span, *lease, false, again) == Step::kTakenBack) return unexpected(changed_failure());
    if (again == 0 && (truncated || reached > old.size())) {
      if (lease->held() == Held::kTakenBack) return unexpected(changed_failure());
      if (::ftruncate(file.get(), static_cast<off_t>(old.size())) != 0) again = errno;
    }
    // The file is as it was: whoever waits goes on while it is flushed.
    lease->release();
    if (again == 0 && ::fsync(file.get()) != 0) again = errno;
    if (again != 0) {
      std::string fault = error != 0 ? os_error_text(error) + "; " : std::string();
      return unexpected(failure(kWriteFailed, fault + "the file could not be put back: " + os_error_text(again)));
    }
    if (error != 0) return unexpected(write_failure(error));
    return Outcome::kChanged;
  };
  // What the lease asks of the edit before its next step, or nothing: go on.
  const auto must_stop = [&](Held now) -> std::optional<WriteResult> {
    if (now == Held::kTakenBack) return WriteResult(unexpected(changed_failure()));
    if (now == Held::kWriterWaits) return put_back(0);
    return std::nullopt;
  };

  step(options, EditStep::kWriting);
  int error = 0;
  switch (write_under(file.get(), text, *lease, true, error, &reached)) {
    case Step::kTakenBack:
      return unexpected(changed_failure());
    case Step::kWriterWaits:
      return put_back(0);
    case Step::kDone:
      if (error != 0) return put_back(error);
      break;
  }
  step(options, EditStep::kTruncating);
  if (auto stop = must_stop(lease->held())) return std::move(*stop);
  truncated = true;
  if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) return put_back(errno);
  if (::fsync(file.get()) != 0) return put_back(errno);
  // A writer that asked during the flush, or another file at the name (a
  // save by a rename): the file as it was, before anyone is let through.
  if (auto stop = must_stop(lease->held())) return std::move(*stop);
  struct stat at_name {};
  const bool in_place = ::fstatat(target.dir.get(), target.name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                        at_name.st_dev == status.st_dev && at_name.st_ino == status.st_ino;
  if (!in_place) return put_back(0);
  return Outcome::kWritten;
}

}  // namespace qm::desktop::client_config::detail
