#include "desktop/client_config/edit_restore.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/client_config/edit_in_place.hpp"
#include "desktop/client_config/edit_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop::client_config::detail {

namespace {

// The hexadecimal digits of the new text's SHA-256 in a copy's name.
constexpr std::size_t kHashDigits = 16;
// A copy holds the old bytes and the new text, each at most kMaxConfigFileBytes.
constexpr std::uint64_t kMaxCopyBytes = 2 * kMaxConfigFileBytes;
// The unit that a disk writes whole.
constexpr std::size_t kSectorBytes = 512;

std::string hash_in_name(std::string_view text) { return sha256_hex(text).substr(0, kHashDigits); }

std::string copy_name(const Target& target, ino_t inode, std::string_view old_bytes, std::string_view new_text) {
  return copy_prefix(target) + std::to_string(inode) + "-" + std::to_string(old_bytes.size()) + "-" +
         hash_in_name(new_text);
}

// What a copy beside the file says, from its name and its bytes. A copy of
// an older build holds the old bytes only, under "{inode}-{hash}".
struct CopyRecord {
  std::string inode;  // as the name writes it
  std::string old_bytes;
  std::optional<std::string> new_text;  // none in a copy of an older build
};

// nullopt for a copy whose bytes do not agree with its name.
std::optional<CopyRecord> read_copy(std::string_view recorded, std::string bytes) {
  const std::vector<std::string_view> parts = split(recorded, '-');
  if (parts.size() == 2) return CopyRecord{std::string(parts[0]), std::move(bytes), {}};
  if (parts.size() != 3) return std::nullopt;
  std::size_t old_size = 0;
  const auto [end, fault] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), old_size);
  if (fault != std::errc() || end != parts[1].data() + parts[1].size() || old_size > bytes.size()) return std::nullopt;
  std::string new_text = bytes.substr(old_size);
  if (hash_in_name(new_text) != parts[2]) return std::nullopt;
  bytes.resize(old_size);
  return CopyRecord{std::string(parts[0]), std::move(bytes), std::move(new_text)};
}

// Whether the copy goes back over the file: only over what our write that
// was cut short left. A whole file (the old bytes or the new text) needs
// nothing. A copy of an older build does not say what the new text was, so
// no file can be shown to be ours: it stays.
bool restore_over(std::string_view file, std::string_view old_bytes, std::string_view new_text) {
  if (file == old_bytes || file == new_text) return false;
  return left_by_cut_short_write(file, old_bytes, new_text);
}
bool restore_over(std::string_view file, const CopyRecord& copy) {
  return copy.new_text && restore_over(file, copy.old_bytes, *copy.new_text);
}

// The file's first `limit` bytes at most (all of it when it is shorter).
Expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// A copy that an edit of a hard-linked file left: its old bytes written back
// over the file where restore_over() says so, every other program kept out
// meanwhile (edit_in_place.hpp), then removed. Nothing is written over a
// file that is gone or was replaced by another since (another inode), nor
// from a copy whose bytes do not agree with its name. A copy whose file a
// writer asked for during the restore stays for the next edit, which then
// sees what that writer saved.
ConfigResult<void> settle_copy(const Target& target, const std::string& name, const EditOptions& options) {
  auto copy = read_snapshot(target, name, kMaxCopyBytes);
  if (!copy) return unexpected(std::move(copy.error()));
  auto file = read_snapshot(target, target.name);
  if (!file) return unexpected(std::move(file.error()));
  std::optional<CopyRecord> record;
  if (copy->bytes) record = read_copy(std::string_view(name).substr(copy_prefix(target).size()), std::move(*copy->bytes));
  copy->file.reset();
  if (record && file->bytes && record->inode == std::to_string(file->status.st_ino) &&
      restore_over(*file->bytes, *record)) {
    auto restored = write_kept_out(target, *file, record->old_bytes, options, {});
    if (!restored) return unexpected(std::move(restored.error()));
    if (*restored == Outcome::kChanged) return unexpected(changed_failure());
  }
  if (::unlinkat(target.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return unexpected(write_failure(errno));
  if (const int error = sync_folder(target)) return unexpected(write_failure(error));
  return {};
}

}  // namespace

bool left_by_cut_short_write(std::string_view file, std::string_view old, std::string_view new_text) {
  if (file.size() < std::min(old.size(), new_text.size()) || file.size() > std::max(old.size(), new_text.size())) {
    return false;
  }
  for (std::size_t start = 0; start < file.size(); start += kSectorBytes) {
    const std::size_t end = std::min(start + kSectorBytes, file.size());
    std::size_t newer = start;  // the new text's bytes reach this far
    while (newer < end && newer < new_text.size() && file[newer] == new_text[newer]) ++newer;
    std::size_t older = end;  // the old bytes start here
    while (older > start && older - 1 < old.size() && file[older - 1] == old[older - 1]) --older;
    if (newer < older) return false;
  }
  return true;
}

WriteResult rewrite_in_place(const Target& target, Snapshot& read, std::string_view text, const EditOptions& options) {
  const int dir = target.dir.get();
  // The copy has no name until the file is about to be written, where the
  // file system has unnamed files: an edit that dies before leaves nothing.
  std::optional<Staged> unnamed;
  if (options.unnamed_temporaries) {
    auto staged = stage_unnamed(target, {*read.bytes, text}, nullptr);
    if (!staged) return unexpected(write_failure(staged.error()));
    unnamed = std::move(*staged);
  }
  step(options, EditStep::kChecking);
  auto unchanged = still_as_read(target, target.name, read, nullptr, true);
  if (!unchanged) return unexpected(write_failure(unchanged.error()));
  if (!*unchanged || !folder_in_place(target)) return Outcome::kChanged;
  step(options, EditStep::kReplacing);

  const std::string copy_path = copy_name(target, read.status.st_ino, *read.bytes, text);
  const std::string& old_bytes = *read.bytes;
  // Once named, the copy goes when the edit ends, unless the file is left
  // as only our own write cut short leaves it: the next edit (or the next
  // start) restores it then. Anything else is whole: the old bytes, the new
  // text, or a save of another program that the kernel let through.
  struct RemoveCopy {
    const Target& target;
    const std::string& name;
    const std::string& old_bytes;
    std::string_view text;
    bool named = false;
    ~RemoveCopy() {
      if (!named) return;
      const UniqueFd file(
          ::openat(target.dir.get(), target.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (file) {
        auto now = read_at_most(file.get(), std::max(old_bytes.size(), text.size()) + 1);
        if (!now) return;  // unknown: the copy stays for the next edit to settle
        if (restore_over(*now, old_bytes, text)) return;
      } else if (!is_missing(errno)) {
        return;
      }
      ::unlinkat(target.dir.get(), name.c_str(), 0);
    }
  } remove_copy{target, copy_path, old_bytes, text};
  // Named, and the name on disk, before the file is touched.
  const auto name_copy = [&]() -> ConfigResult<void> {
    const int error = unnamed ? unnamed->link_as(copy_path) : -1;
    if (error != 0) {
      // No unnamed file, or none that can be named here: a named one.
      auto named = stage_named(target, {old_bytes, text}, nullptr);
      if (!named) return unexpected(write_failure(named.error()));
      if (::renameat(dir, named->name().c_str(), dir, copy_path.c_str()) != 0) return unexpected(write_failure(errno));
      named->release();
    }
    if (unnamed) unnamed->release();
    remove_copy.named = true;
    if (const int synced = sync_folder(target)) return unexpected(write_failure(synced));
    return {};
  };
  auto written = write_kept_out(target, read, text, options, name_copy);
  if (!written) return written;
  remove_copy.named = false;
  if (::unlinkat(dir, copy_path.c_str(), 0) != 0 && errno != ENOENT) return unexpected(write_failure(errno));
  if (const int error = sync_folder(target)) return unexpected(write_failure(error));
  // Written in a folder that left the path meanwhile: done again where the path leads.
  if (*written == Outcome::kChanged || !folder_in_place(target)) return Outcome::kChanged;
  return Outcome::kWritten;
}

ConfigResult<void> clear_leftovers(const Target& target, const EditOptions& options) {
  if (!target.dir) return {};
  std::vector<std::string> temporaries;
  std::vector<std::string> copies;
  {
    // Its own descriptor: closedir closes the one it lists.
    DIR* folder = ::fdopendir(::openat(target.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder == nullptr) return {};  // a folder we cannot list: nothing of ours to find
    const std::string temporary = temporary_prefix(target);
    const std::string copy = copy_prefix(target);
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(temporary)) temporaries.emplace_back(name);
      if (name.starts_with(copy)) copies.emplace_back(name);
    }
    ::closedir(folder);
  }
  for (const auto& name : copies) {
    if (auto settled = settle_copy(target, name, options); !settled) return settled;
  }
  for (const auto& name : temporaries) ::unlinkat(target.dir.get(), name.c_str(), 0);
  return {};
}

}  // namespace qm::desktop::client_config::detail
