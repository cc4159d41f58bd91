#include "desktop/client_config/open_writers.hpp"

#include "core/unique_fd.hpp"
#include "desktop/client_config/edit_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace qm::desktop::client_config::detail {

namespace {

constexpr std::string_view kHeldOpen = "another program has the file open for writing; try again";
// The pause between two looks for writers.
constexpr std::chrono::milliseconds kWriterPoll{10};

// File systems whose leases follow what their server delegated to this
// computer: a lease refused there says nothing about who writes the file.
bool leases_follow_a_server(int file) {
  struct statfs about {};
  if (::fstatfs(file, &about) != 0) return true;
  switch (static_cast<unsigned long>(about.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

Writers by_lease(int file) {
  // Should another process open the file for writing in the moment the
  // lease is held, its holder is signalled: SIGURG, which a process ignores
  // unless it asks for it, in place of SIGIO, which would end this one.
  if (::fcntl(file, F_SETSIG, SIGURG) != 0) return Writers::kUnknown;
  if (::fcntl(file, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(file, F_SETLEASE, F_UNLCK);
    return Writers::kNone;
  }
  // EACCES: a file of another owner, without CAP_LEASE; EINVAL: no leases
  // on this file system, or leases switched off (fs.leases-enable).
  return errno == EAGAIN ? Writers::kSome : Writers::kUnknown;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "flags:" of /proc/{pid}/fdinfo/{fd}, octal; -1 when it cannot be read.
long descriptor_flags(int proc, const std::string& pid, std::string_view fd) {
  const std::string path = pid + "/fdinfo/" + std::string(fd);
  const UniqueFd info(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return -1;
  char text[512];
  const ssize_t got = ::read(info.get(), text, sizeof text - 1);
  if (got <= 0) return -1;
  text[got] = '\0';
  const std::string_view all(text, static_cast<std::size_t>(got));
  const std::size_t at = all.find("flags:");
  if (at == std::string_view::npos) return -1;
  return std::strtol(text + at + 6, nullptr, 8);
}

// Whether one of `pid`'s descriptors opens the file for writing. A link is
// read first (no file system is asked for it), and only one that ends in
// the file's name is looked at further.
bool holds_for_writing(int proc, const std::string& pid, const struct stat& file, std::string_view name) {
  UniqueFd fds(::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return false;  // gone, or not ours to look into
  DIR* list = ::fdopendir(fds.get());
  if (list == nullptr) return false;
  const int list_fd = fds.release();
  const std::string ending = "/" + std::string(name);
  const std::string deleted = ending + " (deleted)";
  bool found = false;
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view fd = entry->d_name;
    if (!all_digits(fd)) continue;
    char link[4096];
    const ssize_t size = ::readlinkat(list_fd, entry->d_name, link, sizeof link);
    if (size <= 0) continue;
    const std::string_view target(link, static_cast<std::size_t>(size));
    if (!target.ends_with(ending) && !target.ends_with(deleted)) continue;
    struct stat opened {};
    if (::fstatat(list_fd, entry->d_name, &opened, 0) != 0) continue;
    if (opened.st_dev != file.st_dev || opened.st_ino != file.st_ino) continue;
    const long flags = descriptor_flags(proc, pid, fd);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      found = true;
      break;
    }
  }
  ::closedir(list);
  return found;
}

Writers by_listing(int file, std::string_view name) {
  struct stat status {};
  if (::fstat(file, &status) != 0) return Writers::kUnknown;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return Writers::kUnknown;
  DIR* processes = ::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0));
  if (processes == nullptr) return Writers::kUnknown;
  Writers writers = Writers::kNone;
  while (const dirent* entry = ::readdir(processes)) {
    if (!all_digits(entry->d_name)) continue;
    if (holds_for_writing(proc.get(), entry->d_name, status, name)) {
      writers = Writers::kSome;
      break;
    }
  }
  ::closedir(processes);
  return writers;
}

}  // namespace

Writers open_writers(int file, std::string_view name, bool leases) {
  if (leases && !leases_follow_a_server(file)) {
    const Writers leased = by_lease(file);
    if (leased != Writers::kUnknown) return leased;
  }
  return by_listing(file, name);
}

Wait wait_for_writers(int file, std::string_view name, const EditOptions& options) {
  const auto give_up = std::chrono::steady_clock::now() + options.writers_bound;
  bool waited = false;
  while (open_writers(file, name, options.leases) == Writers::kSome) {
    if (std::chrono::steady_clock::now() >= give_up) return Wait::kHeld;
    waited = true;
    step(options, EditStep::kWaiting);
    std::this_thread::sleep_for(kWriterPoll);
  }
  return waited ? Wait::kLeft : Wait::kNone;
}

ConfigError held_open() { return ConfigError{std::string(kWriteFailed).append(kHeldOpen), true}; }

}  // namespace qm::desktop::client_config::detail
