#include "desktop/client_config/open_writers.hpp"

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "desktop/client_config/edit_snapshot.hpp"
#include "desktop/client_config/file_lease.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qm::desktop::client_config::detail {

namespace {

// How many of the programs that hold a file a message names.
constexpr std::size_t kNamedHolders = 3;

Writers by_lease(int file) {
  auto lease = FileLease::take(file, LeaseKind::kRead);
  if (lease) return Writers::kNone;  // given back as it goes
  return lease.error() == NoLease::kHeld ? Writers::kSome : Writers::kUnknown;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `pid` + `tail`, built by appending (GCC 12 misreads the overlap of chained `+`).
std::string proc_path(std::string_view pid, std::string_view tail) {
  std::string path;
  path.reserve(pid.size() + tail.size());
  path.append(pid).append(tail);
  return path;
}

// The "flags:" of /proc/{pid}/fdinfo/{fd}, octal; -1 when it cannot be read.
long descriptor_flags(int proc, std::string_view pid, std::string_view fd) {
  std::string path = proc_path(pid, "/fdinfo/");
  path.append(fd);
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

// How `pid` holds the file: not at all, for reading only, or for writing. A
// link is read first (no file system is asked for it), and, for a file of
// one name, only one that ends in that name is looked at further.
enum class Holding { kNot, kReading, kWriting };
Holding holding(int proc, std::string_view pid, const struct stat& file, std::string_view name) {
  UniqueFd fds(::openat(proc, proc_path(pid, "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return Holding::kNot;  // gone, or not ours to look into
  DIR* list = ::fdopendir(fds.get());
  if (list == nullptr) return Holding::kNot;
  const int list_fd = fds.release();
  std::string ending = "/";
  ending.append(name);
  std::string deleted = ending;
  deleted.append(" (deleted)");
  Holding found = Holding::kNot;
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view fd = entry->d_name;
    if (!all_digits(fd)) continue;
    char link[4096];
    const ssize_t size = ::readlinkat(list_fd, entry->d_name, link, sizeof link);
    if (size <= 0) continue;
    const std::string_view target(link, static_cast<std::size_t>(size));
    // A file of more than one name may be held through any of them.
    if (file.st_nlink == 1 && !target.ends_with(ending) && !target.ends_with(deleted)) continue;
    struct stat opened {};
    if (::fstatat(list_fd, entry->d_name, &opened, 0) != 0) continue;
    if (opened.st_dev != file.st_dev || opened.st_ino != file.st_ino) continue;
    const long flags = descriptor_flags(proc, pid, fd);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      found = Holding::kWriting;
      break;
    }
    found = Holding::kReading;
  }
  ::closedir(list);
  return found;
}

// The processes under /proc that hold the file, as `writing` asks, this one
// left out with `skip_self`; stops at the first with `first_only`. False
// when /proc cannot be listed.
bool scan(const struct stat& file, std::string_view name, bool writing, bool first_only, bool skip_self,
          std::vector<Holder>& found) {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return false;
  DIR* processes = ::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0));
  if (processes == nullptr) return false;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view pid = entry->d_name;
    if (!all_digits(pid)) continue;
    Holder holder{static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), {}, false};
    // This process's own descriptors are the edit's.
    if (skip_self && holder.pid == self) continue;
    const Holding how = holding(proc.get(), pid, file, name);
    if (how == Holding::kNot || (writing && how != Holding::kWriting)) continue;
    holder.writing = how == Holding::kWriting;
    const UniqueFd comm(::openat(proc.get(), proc_path(pid, "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    char text[64];
    const ssize_t got = comm ? ::read(comm.get(), text, sizeof text) : -1;
    if (got > 0) holder.program.assign(text, static_cast<std::size_t>(got));
    while (!holder.program.empty() && holder.program.back() == '\n') holder.program.pop_back();
    found.push_back(std::move(holder));
    if (first_only || found.size() == kNamedHolders) break;
  }
  ::closedir(processes);
  return true;
}

Writers by_listing(int file, std::string_view name) {
  struct stat status {};
  if (::fstat(file, &status) != 0) return Writers::kUnknown;
  std::vector<Holder> found;
  if (!scan(status, name, true, true, false, found)) return Writers::kUnknown;
  return found.empty() ? Writers::kNone : Writers::kSome;
}

}  // namespace

Writers open_writers(int file, std::string_view name, bool leases) {
  if (leases) {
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

std::vector<Holder> holders(const struct stat& file, std::string_view name, bool writing) {
  std::vector<Holder> found;
  (void)scan(file, name, writing, false, true, found);
  return found;
}

std::string held_sentence(const struct stat& file, std::string_view name, std::string_view shown, bool writing) {
  const std::vector<Holder> found = holders(file, name, writing);
  const bool writes = writing || std::any_of(found.begin(), found.end(), [](const Holder& h) { return h.writing; });
  std::string who;
  for (const Holder& holder : found) {
    if (!who.empty()) who.append("; ");
    if (holder.program.empty()) {
      who.append("PID ").append(std::to_string(holder.pid));
    } else {
      // Another program's own text: quoted, with whatever could pass for
      // part of the sentence or move the terminal escaped.
      who.append(debug_quote(holder.program)).append(", PID ").append(std::to_string(holder.pid));
    }
  }
  std::string sentence = found.size() > 1 ? "other programs" : "another program";
  if (!who.empty()) sentence.append(" (").append(who).append(")");
  sentence.append(found.size() > 1 ? " have " : " has ").append(shown);
  sentence.append(writes ? " open for writing" : " open");
  sentence.append(found.size() > 1 ? "; close them and try again" : "; close it and try again");
  return sentence;
}

ConfigError held_open(const struct stat& file, std::string_view name, std::string_view shown, bool writing) {
  return ConfigError{std::string(kWriteFailed).append(held_sentence(file, name, shown, writing)), true};
}

}  // namespace qm::desktop::client_config::detail
