#include "desktop/client_config/config_file.hpp"

#include "core/json/writer.hpp"
#include "core/os_error.hpp"
#include "desktop/client_config/config_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qm::desktop::client_config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriteFailed = "Failed to write config file: ";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
// Links followed before giving up, as the kernel does for one lookup.
constexpr int kMaxLinks = 40;

ConfigError failure(std::string_view prefix, std::string_view detail) {
  return ConfigError{std::string(prefix).append(detail)};
}
ConfigError os_failure(std::string_view prefix, int error) { return failure(prefix, os_error_text(error)); }

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes now and reports the close's own failure (0 or an errno).
  int close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The file a rewrite replaces: the path with every symbolic link of its last
// component followed; `status` is its metadata, none when nothing is there.
struct Target {
  std::string path;
  std::optional<struct stat> status;
};

Expected<Target, int> resolve_target(std::string path) {
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (is_missing(errno)) return Target{std::move(path), std::nullopt};
      return unexpected(errno);
    }
    if (!S_ISLNK(status.st_mode)) return Target{std::move(path), status};
    if (links == kMaxLinks) return unexpected(ELOOP);
    std::error_code ec;
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) return unexpected(ec.value());
    // A relative link names a path from the link's own folder.
    path = (fs::path(path).parent_path() / link).string();
  }
}

// Writes all of `text`, resuming after interruptions and short writes.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The new text in a temporary file beside `target`, flushed and renamed over
// it. Returns 0 or the errno of the step that failed; the temporary file is
// gone after a failure.
int replace_file(const Target& target, std::string_view text) {
  const fs::path target_path(target.path);
  std::string folder = target_path.parent_path().string();
  if (folder.empty()) folder = ".";
  std::string temporary = folder + "/." + target_path.filename().string() + ".XXXXXX";

  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return errno;
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  if (const int error = write_all(file.get(), text)) return error;
  mode_t mode = 0600;
  if (target.status) {
    mode = target.status->st_mode & 07777;
    // Kept where the process may set it: a user other than root cannot give a
    // file away, and the file then becomes the editing user's.
    if (target.status->st_uid != ::geteuid() || target.status->st_gid != ::getegid())
      (void)::fchown(file.get(), target.status->st_uid, target.status->st_gid);
  }
  if (::fchmod(file.get(), mode) != 0) return errno;
  if (::fsync(file.get()) != 0) return errno;
  if (const int error = file.close()) return error;
  if (::rename(temporary.c_str(), target.path.c_str()) != 0) return errno;
  cleanup.renamed = true;

  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return errno;
  // Some file systems cannot flush a folder and say so with EINVAL.
  if (::fsync(directory.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

ConfigResult<std::optional<std::string>> read_config_bytes(const std::string& config_path) {
  if (config_path.find('\0') != std::string::npos) return unexpected(failure(kReadFailed, kNulInPath));
  // Non-blocking, so that a pipe at the path cannot stall the open; it is
  // refused below, and a regular file reads the same either way.
  FileDescriptor file(::open(config_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (is_missing(errno)) return std::optional<std::string>();
    return unexpected(os_failure(kReadFailed, errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return unexpected(os_failure(kReadFailed, errno));
  if (!S_ISREG(status.st_mode)) return unexpected(failure(kReadFailed, kNotRegular));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_failure(kReadFailed, errno));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

ConfigResult<void> write_config_text(const std::string& config_path, std::string_view text) {
  if (config_path.find('\0') != std::string::npos) return unexpected(failure(kWriteFailed, kNulInPath));
  auto target = resolve_target(config_path);
  if (!target) return unexpected(os_failure(kWriteFailed, target.error()));
  if (target->status && !S_ISREG(target->status->st_mode)) return unexpected(failure(kWriteFailed, kNotRegular));

  if (const auto folder = fs::path(target->path).parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(os_failure("Failed to create directory: ", ec.value()));
  }
  // The rename would replace a file that its permissions protect; refuse what
  // opening it for writing would refuse.
  if (target->status && ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0)
    return unexpected(os_failure(kWriteFailed, errno));
  if (const int error = replace_file(*target, text)) return unexpected(os_failure(kWriteFailed, error));
  return {};
}

ConfigResult<json::Value> read_client_config(const std::string& config_path) {
  auto bytes = read_config_bytes(config_path);
  if (!bytes) return unexpected(std::move(bytes.error()));
  if (!*bytes) return json::Value::object();
  return parse_client_config(**bytes);
}

ConfigResult<void> write_client_config(const std::string& config_path, const json::Value& config) {
  return write_config_text(config_path, json::to_pretty(config));
}

}  // namespace qm::desktop::client_config
