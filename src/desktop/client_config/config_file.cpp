#include "desktop/client_config/config_file.hpp"

#include "core/crypto.hpp"
#include "core/json/writer.hpp"
#include "core/os_error.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "desktop/client_config/config_document.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

namespace qm::desktop::client_config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriteFailed = "Failed to write config file: ";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kTooLarge = "the file is larger than 16 MiB";
constexpr std::string_view kResultTooLarge = "the result would be larger than 16 MiB";
constexpr std::string_view kChanged = "the file changed while it was being edited; try again";
// Links followed before giving up, as the kernel does for one lookup.
constexpr int kMaxLinks = 40;
// Bytes of the file's name that our names beside it repeat (NAME_MAX is 255).
constexpr std::size_t kNameRoom = 200;
// The hexadecimal digits of the new text's SHA-256 in a copy's name.
constexpr std::size_t kHashDigits = 16;
// A copy holds the old bytes and the new text, each at most kMaxConfigFileBytes.
constexpr std::uint64_t kMaxCopyBytes = 2 * kMaxConfigFileBytes;
// The unit that a disk writes whole: a write cut short leaves each of them
// with the new text up to some point and the old bytes after it.
constexpr std::size_t kSectorBytes = 512;
// The attributes a rewrite carries over besides owner and mode: the user's
// own, and the access ACL (which the kernel keeps as this attribute).
constexpr std::string_view kUserAttributes = "user.";
constexpr const char* kAccessAcl = "system.posix_acl_access";

ConfigError failure(std::string_view prefix, std::string_view detail) {
  return ConfigError{std::string(prefix).append(detail)};
}
ConfigError os_failure(std::string_view prefix, int error) { return failure(prefix, os_error_text(error)); }

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The file an edit works on: the path with every symbolic link of its last
// component followed, split into its folder and name.
struct Location {
  std::string path;
  std::string folder;  // "." for a bare name
  std::string name;
};

Expected<Location, int> resolve_target(std::string path) {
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
  std::string folder = at.parent_path().string();
  if (folder.empty()) folder = ".";
  return Location{path, std::move(folder), at.filename().string()};
}

std::string artefact_prefix(const Location& at, std::string_view kind) {
  std::string prefix = "." + at.name.substr(0, kNameRoom);
  prefix.append(kArtefactTag).append(kind).append("-");
  return prefix;
}
std::string temporary_prefix(const Location& at) { return artefact_prefix(at, "edit"); }
std::string copy_prefix(const Location& at) { return artefact_prefix(at, "copy"); }
std::string in_folder(const Location& at, std::string_view name) { return at.folder + "/" + std::string(name); }

std::string random_name_suffix() {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string suffix;
  for (const unsigned char b : bytes) suffix.push_back(kLetters[b % kLetters.size()]);
  return suffix;
}

int sync_folder(const std::string& folder) {
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return errno;
  // Some file systems cannot flush a folder and say so with EINVAL.
  if (::fsync(directory.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Writes all of `text` at `offset`, resuming after interruptions and short writes.
int write_all_at(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return 0;
}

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

// What an edit read: the bytes, and the file they came from (kept open, so
// that its attributes can be copied and its identity checked).
struct Snapshot {
  std::optional<std::string> bytes;  // none: nothing at the path
  UniqueFd file;
  struct stat status {};
};

ConfigResult<Snapshot> read_snapshot(const std::string& path, std::uint64_t limit = kMaxConfigFileBytes) {
  // Non-blocking, so that a pipe at the path cannot stall the open; it is
  // refused below, and a regular file reads the same either way.
  Snapshot read;
  read.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (read.file.get() < 0) {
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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// The same inode with the same names, size and modification time. A name
// added meanwhile counts: a swap would leave it with the old bytes.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim);
}

// Whether the file's bytes from its start are exactly `expected`, no more.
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

// What a file that replaces another takes from it besides the bytes: the
// owner, the mode, and the user's extended attributes and the access ACL by
// name.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> attributes;
  friend bool operator==(const Identity&, const Identity&) = default;
};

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

// The identity of an open file as it is now.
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

// Gives a new file `identity`: its attributes (an ACL that the file took from
// its folder's default goes when `identity` has none), its owner where the
// process may set it (a user other than root cannot give a file away, and the
// file then stays the editing user's), and its mode. 0 or errno.
int give_identity(int fd, const Identity& identity) {
  if (identity.uid != ::geteuid() || identity.gid != ::getegid()) (void)::fchown(fd, identity.uid, identity.gid);
  for (const auto& [name, value] : identity.attributes) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  if (!identity.attributes.contains(kAccessAcl) && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return errno;
  }
  if (::fchmod(fd, identity.mode) != 0) return errno;
  return 0;
}

// Whether `path` still holds what `read` saw: nothing, or the same file
// (same_file) with the same bytes and, when given, the same `identity`. With
// `same_change_time` its change time must be the one read as well, which any
// chmod, chown, attribute, ACL or new name moves; a rename moves it too, so
// the file that a swap took out is compared without it.
Expected<bool, int> still_as_read(const std::string& path, const Snapshot& read, const Identity* identity,
                                  bool same_change_time) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (is_missing(errno)) return !read.bytes.has_value();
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

// A file of the target's folder holding a complete, flushed text; unnamed
// (O_TMPFILE) until it is linked. A name it still owns is removed when it goes.
class Staged {
 public:
  Staged() = default;
  Staged(UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  Staged(Staged&& other) noexcept
      : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})), inode_(other.inode_) {}
  Staged& operator=(Staged&& other) noexcept {
    if (this != &other) {
      remove();
      file_ = std::move(other.file_);
      path_ = std::exchange(other.path_, {});
      inode_ = other.inode_;
    }
    return *this;
  }
  ~Staged() { remove(); }

  int fd() const { return file_.get(); }
  const std::string& path() const { return path_; }
  bool named() const { return !path_.empty(); }
  ino_t inode() const { return inode_; }
  void set_inode(ino_t inode) { inode_ = inode; }
  // The name now belongs to someone else (the target, a copy): it is not ours to remove.
  void release() { path_.clear(); }
  // Removes the name it owns, whatever file that name holds by now, and closes the file.
  void remove() {
    if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
    file_.reset();
  }

  // Gives the unnamed file the name `path`: 0 or errno (EEXIST when it is taken).
  int link_as(const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      // No /proc: AT_EMPTY_PATH links the descriptor itself where the process may.
      if (::linkat(file_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) return errno;
    }
    path_ = path;
    return 0;
  }
  // Links the unnamed file under a fresh temporary name of ours.
  int link_as_temporary(const Location& at) {
    for (;;) {
      const int error = link_as(in_folder(at, temporary_prefix(at) + random_name_suffix()));
      if (error != EEXIST) return error;
    }
  }

 private:
  UniqueFd file_;
  std::string path_;  // empty while unnamed
  ino_t inode_ = 0;
};

// The texts one after the other in a new file of the target's folder,
// flushed; with `identity`, or mode 0600 without one.
using Texts = std::initializer_list<std::string_view>;
Expected<Staged, int> stage(const Location& at, Texts texts, const Identity* identity, bool unnamed) {
  Staged staged;
  if (unnamed) {
    UniqueFd file(::open(at.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    // Without O_TMPFILE here (the file system's or the kernel's), a name.
    if (file.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return unexpected(errno);
    staged = Staged(std::move(file), {});
  }
  if (staged.fd() < 0) {
    std::string name = in_folder(at, temporary_prefix(at) + "XXXXXX");
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) return unexpected(errno);
    staged = Staged(std::move(file), std::move(name));
  }
  off_t offset = 0;
  for (const std::string_view text : texts) {
    if (const int error = write_all_at(staged.fd(), text, offset)) return unexpected(error);
    offset += static_cast<off_t>(text.size());
  }
  if (identity) {
    if (const int error = give_identity(staged.fd(), *identity)) return unexpected(error);
  } else if (::fchmod(staged.fd(), 0600) != 0) {
    return unexpected(errno);
  }
  if (::fsync(staged.fd()) != 0) return unexpected(errno);
  struct stat status {};
  if (::fstat(staged.fd(), &status) != 0) return unexpected(errno);
  staged.set_inode(status.st_ino);
  return staged;
}

// stage() of a file that must carry a name: an unnamed one is linked under
// a temporary name, and where that cannot be done the text is staged anew
// under a name.
Expected<Staged, int> stage_named(const Location& at, std::string_view text, const Identity& identity,
                                  bool unnamed) {
  auto staged = stage(at, {text}, &identity, unnamed);
  if (!staged || staged->named()) return staged;
  if (staged->link_as_temporary(at) == 0) return staged;
  return stage(at, {text}, &identity, false);
}

enum class Outcome { kWritten, kChanged };
using WriteResult = Expected<Outcome, int>;

void step(const EditOptions& options, EditStep at) {
  if (options.on_step) options.on_step(at);
}

// Puts the new text in place of a file of one name that `read` saw. The new
// file takes the old one's identity, and both checks compare it: a change
// made meanwhile (a chmod, a chown, an attribute, an ACL) sends the edit back
// to read the file again, so it is kept.
WriteResult replace(const Location& at, const Snapshot& read, std::string_view text, const EditOptions& options) {
  auto identity = identity_of(read.file.get());
  if (!identity) return unexpected(identity.error());
  auto staged = stage_named(at, text, *identity, options.unnamed_temporaries);
  if (!staged) return unexpected(staged.error());
  step(options, EditStep::kChecking);
  auto unchanged = still_as_read(at.path, read, &*identity, true);
  if (!unchanged) return unexpected(unchanged.error());
  if (!*unchanged) return Outcome::kChanged;
  step(options, EditStep::kReplacing);

  if (::renameat2(AT_FDCWD, staged->path().c_str(), AT_FDCWD, at.path.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return unexpected(errno);
    // A file system that cannot swap: the check above is the last word.
    if (::rename(staged->path().c_str(), at.path.c_str()) != 0) return unexpected(errno);
    staged->release();
    if (const int error = sync_folder(at.folder)) return unexpected(error);
    return Outcome::kWritten;
  }
  // The temporary name now holds the file that was the target a moment ago:
  // still the one read, or a save that came after the check.
  auto swapped_out = still_as_read(staged->path(), read, &*identity, false);
  if (swapped_out && *swapped_out) {
    staged->remove();  // the name holds the old file now
    if (const int error = sync_folder(at.folder)) return unexpected(error);
    return Outcome::kWritten;
  }
  // The other save goes back. When yet another came meanwhile, the newest
  // stays at the target.
  if (::renameat2(AT_FDCWD, staged->path().c_str(), AT_FDCWD, at.path.c_str(), RENAME_EXCHANGE) != 0) {
    return unexpected(errno);
  }
  struct stat now {};
  if (::stat(staged->path().c_str(), &now) == 0 && now.st_ino != staged->inode()) {
    (void)::renameat2(AT_FDCWD, staged->path().c_str(), AT_FDCWD, at.path.c_str(), RENAME_EXCHANGE);
  }
  staged->remove();
  if (!swapped_out) return unexpected(swapped_out.error());
  return Outcome::kChanged;
}

// Creates the file with the new text, unless something appeared at the path.
WriteResult create(const Location& at, std::string_view text, const EditOptions& options) {
  auto staged = stage(at, {text}, nullptr, options.unnamed_temporaries);
  if (!staged) return unexpected(staged.error());
  step(options, EditStep::kChecking);
  step(options, EditStep::kReplacing);
  if (!staged->named()) {
    // A link never replaces a name: a file that appeared meanwhile stays.
    const int error = staged->link_as(at.path);
    if (error == EEXIST) return Outcome::kChanged;
    if (error == 0) {
      staged->release();
    } else {
      staged = stage(at, {text}, nullptr, false);
      if (!staged) return unexpected(staged.error());
    }
  }
  if (staged->named()) {
    if (::link(staged->path().c_str(), at.path.c_str()) != 0) {
      if (errno == EEXIST) return Outcome::kChanged;
      if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return unexpected(errno);
      // A file system without hard links.
      struct stat status {};
      if (::lstat(at.path.c_str(), &status) == 0) return Outcome::kChanged;
      if (::rename(staged->path().c_str(), at.path.c_str()) != 0) return unexpected(errno);
      staged->release();
    }
    staged->remove();  // the temporary name goes; the target keeps the file
  }
  if (const int error = sync_folder(at.folder)) return unexpected(error);
  return Outcome::kWritten;
}

std::string hash_in_name(std::string_view text) { return sha256_hex(text).substr(0, kHashDigits); }

// A copy holds the old bytes followed by the new text; its name records the
// inode it is for, the size of the old bytes and the start of the new text's
// SHA-256: "{inode}-{old size}-{hash}".
std::string copy_name(const Location& at, ino_t inode, std::string_view old_bytes, std::string_view new_text) {
  return copy_prefix(at) + std::to_string(inode) + "-" + std::to_string(old_bytes.size()) + "-" +
         hash_in_name(new_text);
}

// `text` over the file's bytes, in place; 0 or errno.
int overwrite(int fd, std::string_view text) {
  if (const int error = write_all_at(fd, text, 0)) return error;
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Rewrites a file of several names in place, with a copy of its old bytes
// beside it until the new text is on disk.
WriteResult rewrite_in_place(const Location& at, const Snapshot& read, std::string_view text,
                             const EditOptions& options) {
  auto copy = stage(at, {*read.bytes, text}, nullptr, options.unnamed_temporaries);
  if (!copy) return unexpected(copy.error());
  const std::string copy_path = in_folder(at, copy_name(at, read.status.st_ino, *read.bytes, text));
  if (copy->named()) {
    if (::rename(copy->path().c_str(), copy_path.c_str()) != 0) return unexpected(errno);
    copy->release();
  } else if (const int error = copy->link_as(copy_path)) {
    return unexpected(error);
  }
  struct RemoveCopy {
    const std::string& path;
    bool keep = false;
    ~RemoveCopy() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_copy{copy_path};
  copy->release();
  // The copy's name must be on disk before the file is touched.
  if (const int error = sync_folder(at.folder)) return unexpected(error);

  step(options, EditStep::kChecking);
  auto unchanged = still_as_read(at.path, read, nullptr, true);
  if (!unchanged) return unexpected(unchanged.error());
  if (!*unchanged) return Outcome::kChanged;
  step(options, EditStep::kReplacing);
  UniqueFd file(::open(at.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return unexpected(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return unexpected(errno);
  if (status.st_dev != read.status.st_dev || status.st_ino != read.status.st_ino) return Outcome::kChanged;
  if (const int error = overwrite(file.get(), text)) {
    // Put the old bytes back; when that fails too the copy stays for the next edit.
    remove_copy.keep = overwrite(file.get(), *read.bytes) != 0;
    return unexpected(error);
  }
  ::unlink(copy_path.c_str());
  remove_copy.keep = true;  // already removed
  if (const int error = sync_folder(at.folder)) return unexpected(error);
  return Outcome::kWritten;
}

// Refuses a rewrite that the permissions would refuse: of a file the process
// may not write, or beside one in a folder where it may not create a file.
ConfigResult<void> check_writable(const Location& at) {
  if (::faccessat(AT_FDCWD, at.path.c_str(), W_OK, AT_EACCESS) != 0) return unexpected(os_failure(kWriteFailed, errno));
  if (::faccessat(AT_FDCWD, at.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno == EACCES || errno == EROFS) {
      return unexpected(failure(kWriteFailed, "cannot write beside " + at.path + ": the folder is read-only"));
    }
    return unexpected(os_failure(kWriteFailed, errno));
  }
  return {};
}

ConfigResult<Outcome> write_text(const Location& at, const Snapshot& read, std::string_view text,
                                 const EditOptions& options) {
  WriteResult written = Outcome::kWritten;
  if (!read.bytes) {
    std::error_code ec;
    fs::create_directories(at.folder, ec);
    if (ec) return unexpected(os_failure("Failed to create directory: ", ec.value()));
    written = create(at, text, options);
  } else {
    if (auto writable = check_writable(at); !writable) return unexpected(std::move(writable.error()));
    written = read.status.st_nlink > 1 ? rewrite_in_place(at, read, text, options) : replace(at, read, text, options);
  }
  if (!written) return unexpected(os_failure(kWriteFailed, written.error()));
  return *written;
}

// What a copy beside the file says, from its name and its bytes. A copy of
// an older build holds the old bytes only, under "{inode}-{hash}".
struct CopyRecord {
  std::string inode;  // as the name writes it
  std::string hash;   // of the new text, as the name writes it
  std::string old_bytes;
  std::optional<std::string> new_text;  // none in a copy of an older build
};

// nullopt for a copy whose bytes do not agree with its name.
std::optional<CopyRecord> read_copy(std::string_view recorded, std::string bytes) {
  const std::vector<std::string_view> parts = split(recorded, '-');
  if (parts.size() == 2) return CopyRecord{std::string(parts[0]), std::string(parts[1]), std::move(bytes), {}};
  if (parts.size() != 3) return std::nullopt;
  std::size_t old_size = 0;
  const auto [end, fault] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), old_size);
  if (fault != std::errc() || end != parts[1].data() + parts[1].size() || old_size > bytes.size()) return std::nullopt;
  std::string new_text = bytes.substr(old_size);
  if (hash_in_name(new_text) != parts[2]) return std::nullopt;
  bytes.resize(old_size);
  return CopyRecord{std::string(parts[0]), std::string(parts[2]), std::move(bytes), std::move(new_text)};
}

// Whether `file` may be what a write of `new_text` over `old` in place left
// when it was cut short: its size between the two, and in each sector the
// new text up to some point and the old bytes after it.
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

// Whether the copy goes back over the file: only over what our write that
// was cut short left. A file that is whole (the old bytes or the new text)
// needs nothing; one that reads as JSON and is no mix of the two was written
// by someone else since (the client application's save) and stays.
bool restore_over(std::string_view file, const CopyRecord& copy) {
  if (file == copy.old_bytes || hash_in_name(file) == copy.hash) return false;
  if (!parse_client_config(file)) return true;
  return copy.new_text && left_by_cut_short_write(file, copy.old_bytes, *copy.new_text);
}

// A copy that an edit of a hard-linked file left: its old bytes written back
// over the file where restore_over() says so, then removed. Nothing is
// written over a file that is gone or was replaced by another since (another
// inode), nor from a copy whose bytes do not agree with its name.
ConfigResult<void> settle_copy(const Location& at, const std::string& name) {
  const std::string copy_path = in_folder(at, name);
  auto copy = read_snapshot(copy_path, kMaxCopyBytes);
  if (!copy) return unexpected(std::move(copy.error()));
  auto file = read_snapshot(at.path);
  if (!file) return unexpected(std::move(file.error()));
  std::optional<CopyRecord> record;
  if (copy->bytes) record = read_copy(std::string_view(name).substr(copy_prefix(at).size()), std::move(*copy->bytes));
  if (record && file->bytes && record->inode == std::to_string(file->status.st_ino) &&
      restore_over(*file->bytes, *record)) {
    UniqueFd torn(::open(at.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (torn.get() < 0) return unexpected(os_failure(kWriteFailed, errno));
    if (const int error = overwrite(torn.get(), record->old_bytes)) return unexpected(os_failure(kWriteFailed, error));
  }
  if (::unlink(copy_path.c_str()) != 0 && errno != ENOENT) return unexpected(os_failure(kWriteFailed, errno));
  if (const int error = sync_folder(at.folder)) return unexpected(os_failure(kWriteFailed, error));
  return {};
}

// What edits of this file that died left beside it. Temporaries go (one the
// folder does not let us remove stays: the edit then fails on that folder).
ConfigResult<void> clear_leftovers(const Location& at) {
  std::vector<std::string> temporaries;
  std::vector<std::string> copies;
  {
    DIR* folder = ::opendir(at.folder.c_str());
    if (folder == nullptr) return {};  // no folder, or one we cannot list: nothing of ours to find
    const std::string temporary = temporary_prefix(at);
    const std::string copy = copy_prefix(at);
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(temporary)) temporaries.emplace_back(name);
      if (name.starts_with(copy)) copies.emplace_back(name);
    }
    ::closedir(folder);
  }
  for (const auto& name : copies) {
    if (auto settled = settle_copy(at, name); !settled) return settled;
  }
  for (const auto& name : temporaries) ::unlink(in_folder(at, name).c_str());
  return {};
}

}  // namespace

ConfigResult<void> edit_config_file(const std::string& config_path, const ConfigEdit& edit,
                                    const EditOptions& options) {
  if (config_path.find('\0') != std::string::npos) return unexpected(failure(kReadFailed, kNulInPath));
  for (int attempt = 0; attempt <= kEditRedos; ++attempt) {
    auto target = resolve_target(config_path);
    if (!target) return unexpected(os_failure(kReadFailed, target.error()));
    if (attempt == 0) {
      if (auto cleared = clear_leftovers(*target); !cleared) return cleared;
    }
    auto read = read_snapshot(target->path);
    if (!read) return unexpected(std::move(read.error()));
    auto text = edit(read->bytes);
    if (!text) return unexpected(std::move(text.error()));
    if (!*text) return {};
    // What is written must read again: the bound of a read is the bound of a write.
    if ((*text)->size() > kMaxConfigFileBytes) return unexpected(failure(kWriteFailed, kResultTooLarge));
    auto written = write_text(*target, *read, **text, options);
    if (!written) return unexpected(std::move(written.error()));
    if (*written == Outcome::kWritten) return {};
  }
  return unexpected(failure(kWriteFailed, kChanged));
}

ConfigResult<std::optional<std::string>> read_config_bytes(const std::string& config_path) {
  if (config_path.find('\0') != std::string::npos) return unexpected(failure(kReadFailed, kNulInPath));
  auto target = resolve_target(config_path);
  if (!target) return unexpected(os_failure(kReadFailed, target.error()));
  auto read = read_snapshot(target->path);
  if (!read) return unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

ConfigResult<json::Value> read_client_config(const std::string& config_path) {
  auto bytes = read_config_bytes(config_path);
  if (!bytes) return unexpected(std::move(bytes.error()));
  if (!*bytes) return json::Value::object();
  return parse_client_config(**bytes);
}

ConfigResult<void> write_client_config(const std::string& config_path, const json::Value& config) {
  const std::string text = json::to_pretty(config);
  return edit_config_file(config_path, [&](const std::optional<std::string>&) -> ConfigResult<std::optional<std::string>> {
    return std::optional<std::string>(text);
  });
}

}  // namespace qm::desktop::client_config
