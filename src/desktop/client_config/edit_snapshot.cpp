#include "desktop/client_config/edit_snapshot.hpp"

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "desktop/client_config/open_writers.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace qm::desktop::client_config::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "the file is larger than 16 MiB";
// Links followed before giving up, as the kernel does for one lookup.
constexpr int kMaxLinks = 40;
// The attributes a rewrite carries over besides owner and mode: the user's
// own, and the access ACL.
constexpr std::string_view kUserAttributes = "user.";

// At most `limit` bytes of the file, read to its end; kTooLarge when there is
// more, whatever its size said when it was opened.
ConfigResult<std::string> read_bounded(int fd, std::size_t size_hint, std::uint64_t limit) {
  std::string bytes;
  bytes.reserve(std::min<std::uint64_t>(size_hint, limit));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_failure(kReadFailed, errno));
    }
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) {
      return unexpected(failure(kReadFailed, kTooLarge));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Expected<bool, int> holds_exactly(int fd, std::string_view expected) {
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (got == 0) return expected.empty();
    const auto size = static_cast<std::size_t>(got);
    if (size > expected.size() || std::memcmp(buffer, expected.data(), size) != 0) return false;
    expected.remove_prefix(size);
    offset += got;
  }
}

namespace {

// The value of one extended attribute; nullopt when it went meanwhile.
Expected<std::optional<std::string>, int> attribute_value(int fd, const char* name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::optional<std::string>();
      return unexpected(errno);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return std::optional<std::string>(std::move(value));
    }
    if (errno == ENODATA) return std::optional<std::string>();
    if (errno != ERANGE) return unexpected(errno);  // ERANGE: it grew; ask again
  }
}

UniqueFd open_in(const Target& target, std::string_view name) {
  // Non-blocking, so that a pipe at the name cannot stall the open; it is
  // refused, and a regular file reads the same either way.
  return UniqueFd(::openat(target.dir.get(), std::string(name).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
}

}  // namespace

ConfigError failure(std::string_view prefix, std::string_view detail) {
  return ConfigError{std::string(prefix).append(detail)};
}
ConfigError os_failure(std::string_view prefix, int error) { return failure(prefix, os_error_text(error)); }

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

ConfigError changed_failure() {
  return ConfigError{std::string(kWriteFailed).append("the file changed while it was being edited; try again"), true};
}

void step(const EditOptions& options, EditStep at) {
  if (options.on_step) options.on_step(at);
}

Expected<Target, int> resolve_target(std::string path) {
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (!is_missing(errno)) return unexpected(errno);
      break;
    }
    if (!S_ISLNK(status.st_mode)) break;
    if (links == kMaxLinks) return unexpected(ELOOP);
    std::error_code ec;
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) return unexpected(ec.value());
    // A relative link names a path from the link's own folder.
    path = (fs::path(path).parent_path() / link).string();
  }
  const fs::path at(path);
  Target target;
  target.folder = at.parent_path().string();
  if (target.folder.empty()) target.folder = ".";
  target.name = at.filename().string();
  target.path = std::move(path);
  if (const int error = open_folder(target); error != 0 && !is_missing(error)) return unexpected(error);
  return target;
}

std::string shown_path(std::string_view path, std::string_view home) {
  if (home.empty() || !path.starts_with(home) || path.size() <= home.size() || path[home.size()] != '/') {
    return to_valid_utf8(path);
  }
  std::string shown = "~";
  shown.append(path.substr(home.size()));
  return to_valid_utf8(shown);
}

bool became_a_link(const Target& target) {
  struct stat status {};
  return target.dir && ::fstatat(target.dir.get(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

bool holds_another_kind(const Target& target) {
  struct stat status {};
  return target.dir && ::fstatat(target.dir.get(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(status.st_mode);
}

int open_folder(Target& target) {
  UniqueFd dir(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that may be searched but not listed: names still resolve in it,
  // but it cannot be listed or flushed.
  if (!dir && errno == EACCES) dir.reset(::open(target.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  if (::fstat(dir.get(), &target.dir_status) != 0) return errno;
  target.dir = std::move(dir);
  return 0;
}

bool folder_in_place(const Target& target) {
  struct stat now {};
  if (!target.dir || ::stat(target.folder.c_str(), &now) != 0) return false;
  return now.st_dev == target.dir_status.st_dev && now.st_ino == target.dir_status.st_ino;
}

int sync_folder(const Target& target) {
  // Some file systems cannot flush a folder and say so with EINVAL; a folder
  // opened only to name files in it (O_PATH) cannot be flushed (EBADF).
  if (::fsync(target.dir.get()) != 0 && errno != EINVAL && errno != EBADF) return errno;
  return 0;
}

ConfigResult<Snapshot> read_snapshot(const Target& target, std::string_view name, std::uint64_t limit) {
  Snapshot read;
  if (!target.dir) return read;
  read.file = open_in(target, name);
  if (!read.file) {
    if (is_missing(errno)) return read;
    return unexpected(os_failure(kReadFailed, errno));
  }
  if (::fstat(read.file.get(), &read.status) != 0) return unexpected(os_failure(kReadFailed, errno));
  if (!S_ISREG(read.status.st_mode)) return unexpected(failure(kReadFailed, kNotRegular));
  if (static_cast<std::uint64_t>(read.status.st_size) > limit) return unexpected(failure(kReadFailed, kTooLarge));
  auto bytes = read_bounded(read.file.get(), static_cast<std::size_t>(read.status.st_size), limit);
  if (!bytes) return unexpected(std::move(bytes.error()));
  read.bytes = std::move(*bytes);
  return read;
}

Settling settle(const Target& target, const Snapshot& read, const EditOptions& options) {
  const auto moved = [&] {
    struct stat now {};
    if (::fstatat(target.dir.get(), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return true;
    return !same_file(now, read.status) || !same_time(now.st_ctim, read.status.st_ctim);
  };
  if (moved()) return Settling::kChanging;
  switch (wait_for_writers(read.file.get(), target.name, options)) {
    case Wait::kHeld:
      return Settling::kHeld;
    case Wait::kLeft:
      return Settling::kChanging;
    case Wait::kNone:
      break;
  }
  // No writer now; one that opens the file anew for each write of a save, or
  // one that the looks cannot see, shows in the file's times.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(read.status.st_ctim.tv_sec) + std::chrono::nanoseconds(read.status.st_ctim.tv_nsec)));
  const bool recent = std::chrono::system_clock::now() - changed < kRecentChange;
  const auto until = std::chrono::steady_clock::now() + (recent ? kSettleWatch : kSettleLook);
  do {
    std::this_thread::sleep_for(kSettleLook);
    if (moved()) return Settling::kChanging;
  } while (std::chrono::steady_clock::now() < until);
  return Settling::kStill;
}

Expected<Identity, int> identity_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return unexpected(errno);
  Identity identity{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777), {}};
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return identity;  // the file system keeps none
      return unexpected(errno);
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) break;
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return unexpected(errno);
  }
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = names.find('\0', start);
    std::string name = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? names.size() : end + 1;
    if (name != kAccessAcl && !name.starts_with(kUserAttributes)) continue;
    auto value = attribute_value(fd, name.c_str());
    if (!value) return unexpected(value.error());
    if (*value) identity.attributes.emplace(std::move(name), std::move(**value));
  }
  return identity;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim);
}

Expected<bool, int> still_as_read(const Target& target, std::string_view name, const Snapshot& read,
                                  const Identity* identity, bool same_change_time) {
  const UniqueFd file = open_in(target, name);
  if (!file) {
    if (is_missing(errno)) return !read.bytes.has_value();
    if (errno == ELOOP) return false;  // a symbolic link now
    return unexpected(errno);
  }
  if (!read.bytes) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return unexpected(errno);
  if (!same_file(status, read.status)) return false;
  if (same_change_time && !same_time(status.st_ctim, read.status.st_ctim)) return false;
  if (identity) {
    // Compared as well as the change time, which moves in steps of a clock
    // tick: two changes within one tick leave it as it was.
    auto now = identity_of(file.get());
    if (!now) return unexpected(now.error());
    if (*now != *identity) return false;
  }
  return holds_exactly(file.get(), *read.bytes);
}

}  // namespace qm::desktop::client_config::detail
