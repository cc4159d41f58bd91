/*
 * Turns a signed update package into two program files on disk. The first two bytes are tested,
 * then libarchive walks the tar once from front to back, and each entry has to pass the type, name
 * and size checks before its data is touched. Entries that are not one of the two programs are
 * skipped but still count toward the limits. Any broken rule ends the walk at once, and files
 * already written stay in the folder for the caller to remove.
 */
#include "desktop/update/archive.hpp"

#include "core/text.hpp"
#include "desktop/update/files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qm::desktop::update {

namespace fs = std::filesystem;

namespace {

Expected<void, std::string> invalid() { return unexpected(std::string(kInvalidFormat)); }

// The entry's name without "." parts and repeated slashes; nullopt for an
// absolute name, an empty one, or one with a ".." part.
std::optional<std::string> relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  for (auto part : split(name, '/')) {
    // Dropping these parts makes spellings equal: "./a//b" becomes "a/b". A name such as "./"
    // leaves nothing and is refused below.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool starts_with_gzip_magic(const fs::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  // A file shorter than two bytes fails the read count and so counts as no gzip.
  const bool ok = ::read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  ::close(fd);
  return ok;
}

struct ArchiveFree {
  void operator()(struct archive* archive) const { archive_read_free(archive); }
};

// Writes the entry's data to a new file `path`, which must hold exactly `size` bytes.
Expected<void, std::string> write_entry(struct archive* archive, const fs::path& path, std::int64_t size) {
  // O_EXCL and O_NOFOLLOW make the open fail on an existing file or link instead of writing
  // through it. The file stays private to the owner until its content is complete.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return unexpected(os_error("create", path));
  std::vector<char> buffer(1 << 16);
  std::int64_t written = 0;
  Expected<void, std::string> result;
  for (;;) {
    const la_ssize_t got = archive_read_data(archive, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      result = invalid();
      break;
    }
    written += got;
    // Tested before writing, so the file never grows past the size its header declared.
    if (written > size) {
      result = invalid();
      break;
    }
    result = write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)), path);
    if (!result) break;
  }
  // Catches data that ended early; too much data was caught in the loop.
  if (result && written != size) result = invalid();
  // fchmod is not subject to the umask, unlike the mode given to open. The sync comes after it and
  // so covers both data and mode.
  if (result && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) result = unexpected(os_error("write", path));
  // The descriptor is closed on every path, but an earlier error is the one reported.
  if (::close(fd) != 0 && result) result = unexpected(os_error("write", path));
  return result;
}

}  // namespace

Expected<void, std::string> unpack_programs(const fs::path& package, const fs::path& folder,
                                           const ArchiveLimits& limits) {
  // The first bytes decide the kind; libarchive would also read a plain tar.
  if (!starts_with_gzip_magic(package)) return invalid();
  std::unique_ptr<struct archive, ArchiveFree> archive(archive_read_new());
  archive_read_support_filter_gzip(archive.get());
  archive_read_support_format_tar(archive.get());
  if (archive_read_open_filename(archive.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) return invalid();

  const std::set<std::string> programs{std::string(kDesktopProgram), std::string(kBridgeProgram)};
  std::set<std::string> found;
  std::size_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings from libarchive are refused too, not just fatal errors.
    if (status != ARCHIVE_OK) return invalid();
    if (archive_filter_code(archive.get(), 0) != ARCHIVE_FILTER_GZIP) return invalid();
    if (++entries > limits.max_entries) return invalid();
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return invalid();
    }
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = raw_name ? relative_name(raw_name) : std::nullopt;
    if (!name) return invalid();
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return invalid();
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // `total` never exceeds the limit, so the subtraction cannot wrap, whereas adding first could
    // overflow. With a total limit of 100 and 70 used, an entry of 40 fails because 40 > 30.
    if (size > limits.max_entry_bytes || size > limits.max_total_bytes - total) return invalid();
    total += size;

    // The whole relative name must match, so a program inside a subfolder is skipped, not
    // unpacked.
    if (!programs.contains(*name)) {
      if (archive_read_data_skip(archive.get()) != ARCHIVE_OK) return invalid();
      continue;
    }
    // Names are compared after normalizing, so "x" and "./x" count as the same program.
    if (!found.insert(*name).second) return invalid();  // a second copy
    auto written = write_entry(archive.get(), folder / *name, archive_entry_size(entry));
    if (!written) return written;
  }
  // `found` only takes names from `programs`, so equal sizes mean both were unpacked.
  if (found.size() != programs.size()) return unexpected(std::string(kProgramMissing));
  return {};
}

}  // namespace qm::desktop::update
