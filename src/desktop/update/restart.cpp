/*
 * Reads the running program's path and arguments from /proc/self and later replaces the process
 * image with them through execv. The command is a plain value, so it can be taken at one time and
 * used at another. The process id stays the same, and so would open descriptors and the signal
 * mask, which is why both are dealt with just before the switch.
 */
#include "desktop/update/restart.hpp"

#include "core/close_on_exec.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#define QM_LOG_MODULE_PATH "app_lib::update::restart"

namespace qm::desktop::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Every descriptor above 2 gets FD_CLOEXEC: close_range where the kernel has
// it (5.11), else one by one from /proc/self/fd.
void close_on_exec_above_stderr() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing, which
    // closedir closes.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    set_close_on_exec(static_cast<int>(fd));
  }
  ::closedir(listing);
}

}  // namespace

Expected<fs::path, std::string> own_executable() {
  std::error_code error;
  std::string path = fs::read_symlink("/proc/self/exe", error).string();
  if (error) return unexpected(error.message());
  // The strict size comparison keeps the path from becoming empty. "/opt/app (deleted)" becomes
  // "/opt/app".
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  return fs::path(path);
}

Expected<LaunchCommand, std::string> current_launch_command() {
  auto executable = own_executable();
  if (!executable) return unexpected(std::move(executable.error()));
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return unexpected(std::string("could not read /proc/self/cmdline"));
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LaunchCommand command;
  command.executable = std::move(*executable);
  std::size_t start = 0;
  // Arguments end with a NUL byte. "a", NUL, NUL, "b", NUL gives "a", "" and "b": empty arguments
  // survive, and the last NUL adds none.
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    const auto stop = end == std::string::npos ? raw.size() : end;
    command.args.push_back(raw.substr(start, stop - start));
    start = stop + 1;
  }
  return command;
}

void restart_process(const LaunchCommand& command) {
  std::vector<char*> argv;
  // Two extra places: one for the path that stands in as argv[0] when there are no arguments, one
  // for the closing null pointer.
  argv.reserve(command.args.size() + 2);
  std::string argv0 = command.args.empty() ? command.executable.string() : std::string();
  if (command.args.empty()) argv.push_back(argv0.data());
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  close_on_exec_above_stderr();
  // A signal mask survives execv, so a signal blocked in this thread would stay blocked in the new
  // program.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(command.executable.c_str(), argv.data());

  // Reached only when execv failed; errno is read first, before logging can change it.
  const std::string reason = os_error_text(errno);
  QM_ERROR("app_lib", "failed to restart app: {}", reason);
  // _exit does not flush the stdio buffers, so they are written out here.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace qm::desktop::update
