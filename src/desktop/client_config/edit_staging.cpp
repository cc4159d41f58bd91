#include "desktop/client_config/edit_staging.hpp"

#include "core/random.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace qm::desktop::client_config::detail {

namespace {

// Bytes of the file's name that our names beside it repeat (NAME_MAX is 255).
constexpr std::size_t kNameRoom = 200;

std::string artefact_prefix(const Target& target, std::string_view kind) {
  std::string prefix = ".";
  prefix.append(std::string_view(target.name).substr(0, kNameRoom)).append(kArtefactTag).append(kind).append("-");
  return prefix;
}

std::string random_name_suffix() {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string suffix;
  for (const unsigned char b : bytes) suffix.push_back(kLetters[b % kLetters.size()]);
  return suffix;
}

// Gives a new file `identity`: its owner and group where the process may
// set them (a user other than root cannot give a file away: the file then
// stays the editing user's, with the group where the user is a member of
// it; edit_owner.hpp judges what that leaves), its attributes (an ACL that
// the file took from its folder's default goes when `identity` has none),
// and its mode; `made` is the file's status as it was made. 0 or errno.
int give_identity(int fd, const struct stat& made, const Identity& identity) {
  if ((made.st_uid != identity.uid || made.st_gid != identity.gid) &&
      ::fchown(fd, identity.uid, identity.gid) != 0 && made.st_gid != identity.gid) {
    (void)::fchown(fd, static_cast<uid_t>(-1), identity.gid);
  }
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

}  // namespace

std::string temporary_prefix(const Target& target) { return artefact_prefix(target, "edit"); }
std::string copy_prefix(const Target& target) { return artefact_prefix(target, "copy"); }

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

Staged::Staged(int dir, UniqueFd file, std::string name) : dir_(dir), file_(std::move(file)), name_(std::move(name)) {}

Staged::Staged(Staged&& other) noexcept
    : dir_(other.dir_), file_(std::move(other.file_)), name_(std::exchange(other.name_, {})), status_(other.status_) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = other.dir_;
    file_ = std::move(other.file_);
    name_ = std::exchange(other.name_, {});
    status_ = other.status_;
  }
  return *this;
}

bool Staged::is_at(const std::string& name) const {
  struct stat now {};
  if (::fstatat(dir_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return now.st_dev == status_.st_dev && now.st_ino == status_.st_ino;
}

void Staged::remove() {
  if (!name_.empty() && is_at(name_)) ::unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
  file_.reset();
}

int Staged::link_as(const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    // No /proc: AT_EMPTY_PATH links the descriptor itself where the process may.
    if (::linkat(file_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) != 0) return errno;
  }
  name_ = name;
  return 0;
}

int Staged::link_as_temporary(const Target& target) {
  for (;;) {
    const int error = link_as(temporary_prefix(target) + random_name_suffix());
    if (error != EEXIST) return error;
  }
}

int Staged::note_status() { return ::fstat(file_.get(), &status_) == 0 ? 0 : errno; }

namespace {

// Writes the texts into the staged file, gives it its identity and flushes it.
int fill(Staged& staged, Texts texts, const Identity* identity) {
  // Known before anything can fail: a name that is removed must hold this file.
  if (const int error = staged.note_status()) return error;
  off_t offset = 0;
  for (const std::string_view text : texts) {
    if (const int error = write_all_at(staged.fd(), text, offset)) return error;
    offset += static_cast<off_t>(text.size());
  }
  if (identity) {
    if (const int error = give_identity(staged.fd(), staged.status(), *identity)) return error;
  } else if (::fchmod(staged.fd(), 0600) != 0) {
    return errno;
  }
  if (::fsync(staged.fd()) != 0) return errno;
  return staged.note_status();
}

}  // namespace

Expected<std::optional<Staged>, int> stage_unnamed(const Target& target, Texts texts, const Identity* identity) {
  UniqueFd file(::openat(target.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file) {
    // Without O_TMPFILE here (the file system's or the kernel's).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<Staged>();
    return unexpected(errno);
  }
  Staged staged(target.dir.get(), std::move(file), {});
  if (const int error = fill(staged, texts, identity)) return unexpected(error);
  return std::optional<Staged>(std::move(staged));
}

Expected<Staged, int> stage_named(const Target& target, Texts texts, const Identity* identity) {
  const int dir = target.dir.get();
  for (;;) {
    std::string name = temporary_prefix(target) + random_name_suffix();
    UniqueFd file(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file && errno == EEXIST) continue;
    if (!file) return unexpected(errno);
    Staged staged(dir, std::move(file), std::move(name));
    if (const int error = fill(staged, texts, identity)) return unexpected(error);
    return staged;
  }
}

Expected<Staged, int> stage(const Target& target, Texts texts, const Identity* identity, bool unnamed) {
  if (unnamed) {
    auto staged = stage_unnamed(target, texts, identity);
    if (!staged) return unexpected(staged.error());
    if (*staged) return std::move(**staged);
  }
  return stage_named(target, texts, identity);
}

}  // namespace qm::desktop::client_config::detail
