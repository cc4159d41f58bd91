#include "mcp/transport/child_process.hpp"

#include "core/async/runtime.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::mcp {

namespace asio = boost::asio;

namespace {

TransportError spawn_error(int error) { return TransportError(TransportError::Kind::Spawn, os_error_text(error)); }

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The closing ends of pipes and other descriptors made for one spawn.
struct FdSet {
  std::vector<int> fds;
  ~FdSet() {
    for (int fd : fds) ::close(fd);
  }
};

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

ExitStatus status_from_wait(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

std::atomic<std::size_t> g_unreaped{0};

}  // namespace

// Shared by the tasks that wait for, signal and reap one child.
struct ChildProcess::State {
  std::mutex mutex;
  int pid = -1;
  int pidfd = -1;
  std::optional<ExitStatus> reaped;

  ~State() {
    // The leader is unreaped, so its pid (the group id) cannot have been reused.
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      g_unreaped.fetch_sub(1);
    }
    if (pidfd >= 0) ::close(pidfd);
  }

  // Under `mutex`.
  std::optional<ExitStatus> peek() const {
    if (reaped) return reaped;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == 0) return std::nullopt;
    return status_from_siginfo(info);
  }
};

std::string ExitStatus::to_string() const {
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exited with status {}", code);
}

std::size_t unreaped_child_processes() { return g_unreaped.load(); }

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Expected<ChildProcess, TransportError> ChildProcess::spawn(const ProcessSpec& spec) {
  ignore_sigpipe();

  if (spec.program.empty() || has_nul(spec.program)) return unexpected(spawn_error(EINVAL));
  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program);
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return unexpected(spawn_error(EINVAL));
    argv_text.push_back(arg);
  }

  // The inherited environment with the overlay on top.
  std::set<std::string> overlaid;
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return unexpected(TransportError(TransportError::Kind::Spawn,
                                       "Invalid environment variable name or value for " + debug_quote(name)));
    }
    overlaid.insert(name);
  }
  std::vector<std::string> env_text;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string name(text.substr(0, equals));
    if (!overlaid.count(name)) env_text.emplace_back(text);
  }
  for (const auto& [name, value] : spec.env) {
    // A name given twice: the last value wins.
    const std::string prefix = name + "=";
    std::erase_if(env_text, [&prefix](const std::string& item) { return item.starts_with(prefix); });
    env_text.push_back(prefix + value);
  }

  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  FdSet child_ends;  // closed in this process once the child has them
  int our_stdin = -1;
  int our_stdout = -1;
  auto close_ours = [&] {
    if (our_stdin >= 0) ::close(our_stdin);
    if (our_stdout >= 0) ::close(our_stdout);
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* actions;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
  } actions_guard{&actions};

  auto setup = [&](StdioMode mode, int target, bool child_reads, int& ours) -> int {
    switch (mode) {
      case StdioMode::Inherit: return 0;
      case StdioMode::Null:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
      case StdioMode::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        const int child_end = child_reads ? fds[0] : fds[1];
        ours = child_reads ? fds[1] : fds[0];
        child_ends.fds.push_back(child_end);
        return posix_spawn_file_actions_adddup2(&actions, child_end, target);
      }
    }
    return 0;
  };
  if (int error = setup(spec.stdin_mode, STDIN_FILENO, true, our_stdin); error != 0) {
    close_ours();
    return unexpected(spawn_error(error));
  }
  if (int error = setup(spec.stdout_mode, STDOUT_FILENO, false, our_stdout); error != 0) {
    close_ours();
    return unexpected(spawn_error(error));
  }
  int unused = -1;
  if (int error = setup(spec.stderr_mode == StdioMode::Pipe ? StdioMode::Null : spec.stderr_mode, STDERR_FILENO,
                        false, unused);
      error != 0) {
    close_ours();
    return unexpected(spawn_error(error));
  }

  // Nothing but the three standard streams reaches the child: a descriptor
  // that some other part of this process opened without close-on-exec (a
  // listening socket, another connection) must never be held by a server.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); error != 0) {
    close_ours();
    return unexpected(spawn_error(error));
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* attr;
    ~AttrGuard() { posix_spawnattr_destroy(attr); }
  } attr_guard{&attr};
  // A group of its own; every signal back at its default; nothing blocked.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int error = spec.program.find('/') == std::string::npos
                        ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (error != 0) {
    close_ours();
    return unexpected(spawn_error(error));
  }

  ChildProcess out;
  g_unreaped.fetch_add(1);
  out.state_->pid = pid;
  out.state_->pidfd = open_pidfd(pid);
  out.stdin_fd_ = our_stdin;
  out.stdout_fd_ = our_stdout;
  return out;
}

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : state_(std::move(other.state_)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    state_ = std::move(other.state_);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

std::optional<ExitStatus> ChildProcess::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->peek();
}

async::Task<ExitStatus> ChildProcess::wait_exit() {
  int fd = -1;
  {
    std::lock_guard lock(state_->mutex);
    if (auto status = state_->peek()) co_return *status;
    if (state_->pidfd >= 0) fd = ::fcntl(state_->pidfd, F_DUPFD_CLOEXEC, 0);
  }
  if (fd >= 0) {
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
    // A pidfd becomes readable once the process has exited.
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  for (;;) {
    if (auto status = exit_status()) co_return *status;
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
}

async::Task<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
  int pid = -1;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) co_return *state_->reaped;
    pid = state_->pid;
    if (!state_->peek()) ::kill(-pid, SIGTERM);
  }
  co_await async::with_timeout(wait_exit(), grace);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) co_return *state_->reaped;
    // Whatever is left of the group. The leader is still unreaped, so the
    // group id still names this group.
    ::kill(-pid, SIGKILL);
  }
  co_await wait_exit();
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = status_from_wait(status);
    g_unreaped.fetch_sub(1);
  }
  co_return *state_->reaped;
}

}  // namespace qm::mcp
