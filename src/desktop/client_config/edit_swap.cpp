#include "desktop/client_config/edit_swap.hpp"

#include "core/os_error.hpp"
#include "desktop/client_config/edit_owner.hpp"
#include "desktop/client_config/edit_staging.hpp"
#include "desktop/client_config/file_lease.hpp"
#include "desktop/client_config/open_writers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace qm::desktop::client_config::detail {

namespace {

UniqueFd open_read_only(const Target& target, const std::string& name) {
  return UniqueFd(::openat(target.dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
}

int exchange(const Target& target, const std::string& name) {
  const int dir = target.dir.get();
  return ::renameat2(dir, name.c_str(), dir, target.name.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// A swap that could not be undone: `name` keeps what it holds, which may be
// a save, and the failure says where it is.
ConfigError kept_at(const Target& target, const std::string& name, int error) {
  return failure(kWriteFailed, os_error_text(error) + "; what the file held before is kept at " + target.folder + "/" +
                                   name);
}

bool newer(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Undoes the exchange that put `staged` at the target's name and the file
// that was there at `out`. When the new text was changed or replaced at the
// name in the meantime (a save after the swap), the newer of that save and
// the file put back stays at the name, unless `held` (a writer holds the
// file put back, whose writes must land at the name). Only the new text as
// staged, or the save that lost, is removed; a name that a failed exchange
// leaves holding something else stays.
ConfigResult<void> put_back(const Target& target, const Staged& staged, std::string_view text, const std::string& out,
                            bool held = false) {
  const int dir = target.dir.get();
  if (const int error = exchange(target, out)) {
    // The plain rename puts it back too, the new text then going.
    if (::renameat(dir, out.c_str(), dir, target.name.c_str()) != 0) return unexpected(kept_at(target, out, error));
    if (const int synced = sync_folder(target)) return unexpected(write_failure(synced));
    return {};
  }
  // The name holds the file of before again; `out` the new text, or what
  // took its place at the name.
  const UniqueFd now = open_read_only(target, out);
  if (!now) return {};  // gone: nothing is left to remove
  struct stat status {};
  struct stat put {};
  if (::fstat(now.get(), &status) != 0) return unexpected(write_failure(errno));
  const struct stat& staged_status = staged.status();
  const auto untouched = holds_exactly(now.get(), text);
  if (!untouched) return unexpected(write_failure(untouched.error()));
  const bool ours = status.st_dev == staged_status.st_dev && status.st_ino == staged_status.st_ino &&
                    status.st_size == staged_status.st_size && !newer(status, staged_status) && *untouched;
  if (!ours && !held && ::fstatat(dir, target.name.c_str(), &put, AT_SYMLINK_NOFOLLOW) == 0 && newer(status, put)) {
    if (const int error = exchange(target, out)) return unexpected(kept_at(target, out, error));
  }
  if (::unlinkat(dir, out.c_str(), 0) != 0 && errno != ENOENT) return unexpected(write_failure(errno));
  if (const int error = sync_folder(target)) return unexpected(write_failure(error));
  return {};
}

// replace() where the file system cannot exchange two names: the file is
// checked once more just before a plain rename, which is the last word.
WriteResult replace_by_rename(const Target& target, const Snapshot& read, const Identity& identity, Staged& staged,
                              const FileLease* lease) {
  auto unchanged = still_as_read(target, target.name, read, &identity, true);
  if (!unchanged) return unexpected(write_failure(unchanged.error()));
  if (!*unchanged || !folder_in_place(target) || (lease && !lease->intact())) return Outcome::kChanged;
  const int dir = target.dir.get();
  if (::renameat(dir, staged.name().c_str(), dir, target.name.c_str()) != 0) return unexpected(write_failure(errno));
  staged.release();
  if (const int error = sync_folder(target)) return unexpected(write_failure(error));
  return Outcome::kWritten;
}

// Whether the file that the exchange put at `out` is the one read, as the
// lease leaves it: no process could have written it (or truncated it) since
// its bytes were compared, so its identity tells.
Expected<bool, int> taken_out_as_read(const Target& target, const std::string& out, const Snapshot& read,
                                      const Identity& identity) {
  const UniqueFd old = open_read_only(target, out);
  if (!old) return false;  // a link, or another file put there that may not be read
  struct stat status {};
  if (::fstat(old.get(), &status) != 0) return unexpected(errno);
  if (!same_file(status, read.status)) return false;
  auto now = identity_of(old.get());
  if (!now) return unexpected(now.error());
  return *now == identity;
}

// The end of a swap that a read lease kept writers off: the file taken out
// goes, unless a process asked to write it meanwhile (it then waits for the
// lease, and goes back to its name before it is let through) or it changed.
WriteResult finish_leased(const Target& target, const Snapshot& read, std::string_view text, const Identity& identity,
                          const Staged& staged, const std::string& out, FileLease& lease, const EditOptions& options) {
  struct stat gone {};
  if (::fstatat(target.dir.get(), out.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && is_missing(errno)) {
    return Outcome::kWritten;  // removed by someone else: nothing to keep
  }
  auto as_read = taken_out_as_read(target, out, read, identity);
  if (!as_read) return unexpected(write_failure(as_read.error()));
  const bool kept = *as_read && folder_in_place(target);
  // The last look before the file taken out loses its name.
  if (!lease.intact()) {
    // A writer waits on the file taken out: once it is let through, its
    // writes must land at the name.
    if (auto back = put_back(target, staged, text, out, true); !back) return unexpected(std::move(back.error()));
    lease.release();
    if (wait_for_writers(read.file.get(), target.name, options) == Wait::kHeld) {
      return unexpected(held_open(read.status, target.name, target.shown));
    }
    return Outcome::kChanged;
  }
  if (!kept) {
    if (auto back = put_back(target, staged, text, out); !back) return unexpected(std::move(back.error()));
    return Outcome::kChanged;
  }
  if (::unlinkat(target.dir.get(), out.c_str(), 0) != 0 && errno != ENOENT) return unexpected(write_failure(errno));
  lease.release();
  if (const int error = sync_folder(target)) return unexpected(write_failure(error));
  step(options, EditStep::kSwapped);
  // Done in a folder that left the path meanwhile: done again where the path leads.
  return folder_in_place(target) ? Outcome::kWritten : Outcome::kChanged;
}

// The end of a swap where no lease kept writers off: the file taken out is
// looked at for writers, which take it back to its name.
WriteResult finish_looked(const Target& target, const Snapshot& read, std::string_view text, const Identity& identity,
                          const Staged& staged, const std::string& out, const EditOptions& options) {
  step(options, EditStep::kSwapped);
  const UniqueFd old = open_read_only(target, out);
  if (!old) {
    if (is_missing(errno)) return Outcome::kWritten;  // removed by someone else: nothing to keep
    // Not the regular file read (a link, a socket, a file we may not read
    // put there): a change like any other, undone.
    if (auto back = put_back(target, staged, text, out); !back) return unexpected(std::move(back.error()));
    return Outcome::kChanged;
  }
  // A program that opened the file just before the swap writes into this
  // one: it goes back to its name at once, where those writes then land, and
  // once the program has closed it the edit starts over on its save.
  if (open_writers(old.get(), out, options.leases) == Writers::kSome) {
    if (auto back = put_back(target, staged, text, out, true); !back) return unexpected(std::move(back.error()));
    if (wait_for_writers(old.get(), target.name, options) == Wait::kHeld) {
      return unexpected(held_open(read.status, target.name, target.shown));
    }
    return Outcome::kChanged;
  }
  auto swapped_out = still_as_read(target, out, read, &identity, false);
  if (swapped_out && *swapped_out && folder_in_place(target)) {
    if (::unlinkat(target.dir.get(), out.c_str(), 0) != 0 && errno != ENOENT) {
      return unexpected(write_failure(errno));
    }
    if (const int error = sync_folder(target)) return unexpected(write_failure(error));
    return Outcome::kWritten;
  }
  if (auto back = put_back(target, staged, text, out); !back) return unexpected(std::move(back.error()));
  if (!swapped_out) return unexpected(write_failure(swapped_out.error()));
  return Outcome::kChanged;
}

}  // namespace

WriteResult replace(const Target& target, const Snapshot& read, std::string_view text, const EditOptions& options) {
  auto identity = identity_of(read.file.get());
  if (!identity) return unexpected(write_failure(identity.error()));
  // Without a name until just before the swap, so that an edit that dies
  // leaves nothing; where the file system has no such files, staged under a
  // name once the wait below is over.
  std::optional<Staged> staged;
  // A file of another user is replaced by one of the editing user's: only
  // where everyone who could write it still can (edit_owner.hpp).
  const auto writers_kept = [&]() -> ConfigResult<void> {
    return writers_keep_access(target, *identity, staged->status());
  };
  if (options.unnamed_temporaries) {
    auto unnamed = stage_unnamed(target, {text}, &*identity);
    if (!unnamed) return unexpected(write_failure(unnamed.error()));
    staged = std::move(*unnamed);
    if (staged) {
      if (auto kept = writers_kept(); !kept) return unexpected(std::move(kept.error()));
    }
  }
  step(options, EditStep::kChecking);
  const auto as_read = [&]() -> WriteResult {
    auto unchanged = still_as_read(target, target.name, read, &*identity, true);
    if (!unchanged) return unexpected(write_failure(unchanged.error()));
    return *unchanged && folder_in_place(target) ? Outcome::kWritten : Outcome::kChanged;
  };
  if (auto checked = as_read(); !checked || *checked == Outcome::kChanged) return checked;
  // A program in the middle of a save, with the file open for writing, ends
  // it first, with the file at its name; the edit then starts over on it.
  const auto wait = [&] { return wait_for_writers(read.file.get(), target.name, options); };
  switch (wait()) {
    case Wait::kHeld:
      return unexpected(held_open(read.status, target.name, target.shown));
    case Wait::kLeft:
      if (auto checked = as_read(); !checked || *checked == Outcome::kChanged) return checked;
      break;
    case Wait::kNone:
      break;
  }
  if (!staged) {
    auto named = stage_named(target, {text}, &*identity);
    if (!named) return unexpected(write_failure(named.error()));
    staged = std::move(*named);
    if (auto kept = writers_kept(); !kept) return unexpected(std::move(kept.error()));
    if (auto checked = as_read(); !checked || *checked == Outcome::kChanged) return checked;
  }
  step(options, EditStep::kReplacing);

  // From here to the end of the swap no process may open the file for
  // writing (or truncate it) unseen: a read lease makes it wait and shows
  // that it asked.
  std::optional<FileLease> lease;
  if (options.leases) {
    auto taken = FileLease::take(read.file.get(), LeaseKind::kRead);
    if (taken) {
      lease.emplace(std::move(*taken));
    } else if (taken.error() == NoLease::kHeld) {
      // A writer that opened it since the look: waited for like the one before.
      if (wait() == Wait::kHeld) return unexpected(held_open(read.status, target.name, target.shown));
      return Outcome::kChanged;
    }
  }
  if (lease) {
    if (auto checked = as_read(); !checked || *checked == Outcome::kChanged) return checked;
  }
  step(options, EditStep::kSwapping);
  if (!staged->named() && staged->link_as_temporary(target) != 0) {
    // No name can be given to it here (no /proc, and no right to link a descriptor).
    auto named = stage_named(target, {text}, &*identity);
    if (!named) return unexpected(write_failure(named.error()));
    staged = std::move(*named);
    if (auto kept = writers_kept(); !kept) return unexpected(std::move(kept.error()));
  }
  step(options, EditStep::kNamed);

  const std::string out = staged->name();
  if (const int error = exchange(target, out)) {
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return unexpected(write_failure(error));
    return replace_by_rename(target, read, *identity, *staged, lease ? &*lease : nullptr);
  }
  // `out` holds what was at the name a moment ago: the file read, or a save
  // that came after the check. From here on it is removed only once it is
  // known to be the file read, with no writer left.
  staged->release();
  if (lease) return finish_leased(target, read, text, *identity, *staged, out, *lease, options);
  return finish_looked(target, read, text, *identity, *staged, out, options);
}

WriteResult create(const Target& target, std::string_view text, const EditOptions& options) {
  auto staged = stage(target, {text}, nullptr, options.unnamed_temporaries);
  if (!staged) return unexpected(write_failure(staged.error()));
  step(options, EditStep::kChecking);
  step(options, EditStep::kReplacing);
  if (!folder_in_place(target)) return Outcome::kChanged;
  const int dir = target.dir.get();
  if (!staged->named()) {
    // A link never replaces a name: a file that appeared meanwhile stays.
    const int error = staged->link_as(target.name);
    if (error == EEXIST) return Outcome::kChanged;
    if (error == 0) {
      staged->release();
    } else {
      staged = stage(target, {text}, nullptr, false);
      if (!staged) return unexpected(write_failure(staged.error()));
    }
  }
  if (staged->named()) {
    if (::linkat(dir, staged->name().c_str(), dir, target.name.c_str(), 0) != 0) {
      if (errno == EEXIST) return Outcome::kChanged;
      if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return unexpected(write_failure(errno));
      // A file system without hard links.
      struct stat status {};
      if (::fstatat(dir, target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Outcome::kChanged;
      if (::renameat(dir, staged->name().c_str(), dir, target.name.c_str()) != 0) {
        return unexpected(write_failure(errno));
      }
      staged->release();
    }
    staged->remove();  // the temporary name goes; the target keeps the file
  }
  if (const int error = sync_folder(target)) return unexpected(write_failure(error));
  // Made in a folder that left the path meanwhile: taken back, and made again where the path leads.
  if (!folder_in_place(target)) {
    if (staged->is_at(target.name)) ::unlinkat(dir, target.name.c_str(), 0);
    return Outcome::kChanged;
  }
  return Outcome::kWritten;
}

}  // namespace qm::desktop::client_config::detail
