#include "mcp/transport/child_process.hpp"

#include "core/async/runtime.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "mcp/transport/watcher/watcher.h"
#include "mcp/transport/watcher/watcher_program.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <span>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::mcp {

namespace asio = boost::asio;

namespace {

TransportError spawn_error(int error) { return TransportError(TransportError::Kind::Spawn, os_error_text(error)); }

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

UniqueFd open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return UniqueFd();
#endif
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

// How long the owner's end waits for the watcher's hard stop before it kills the watcher itself.
constexpr std::chrono::milliseconds kHardStopWait{2000};

// `fd` itself, or moved above the standard descriptors (which a child
// replaces) when it is one of them; empty when that fails.
UniqueFd above_standard_streams(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A sealed memory file holding `bytes`, above the standard descriptors and
// closed on exec; empty where the system refuses one.
UniqueFd sealed_memory_file(const char* name, std::span<const unsigned char> bytes, bool executable) {
  UniqueFd made;
  // Executable by request where the system makes memory files non-executable by default.
  if (executable) made.reset(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (!executable || (!made && errno == EINVAL)) made.reset(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  made = above_standard_streams(std::move(made));
  if (!made) return made;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(made.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UniqueFd();
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(made.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return UniqueFd();
  return made;
}

// The watcher's program in a sealed memory file, made once per process; -1
// where the system refuses one (then the watcher runs in the forked child).
int watcher_program_fd() {
  static const UniqueFd fd = sealed_memory_file("qm_watcher", detail::watcher_program(), true);
  return fd.get();
}

// The watcher's program as a system that refuses to run memory files
// leaves it: a memory file without the permission to execute it.
UniqueFd refused_watcher_program() {
  UniqueFd fd = sealed_memory_file("qm_watcher", detail::watcher_program(), false);
  if (fd && ::fchmod(fd.get(), 0600) != 0) return UniqueFd();
  return fd;
}

// The paths to try for `program`: itself when it names a path, otherwise
// each folder of this process's PATH in turn, as execvp looks.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', begin);
    std::string folder = folders.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
    if (folder.empty()) folder = ".";
    out.push_back(folder + "/" + program);
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  return out;
}

// What the child does between fork and exec: read only, after the fork.
struct ChildPlan {
  struct Redirect {
    int target;   // 0, 1 or 2
    int source;   // the pipe's end, or -1 for /dev/null
    bool reads;   // the child reads it
  };
  std::vector<Redirect> redirects;
  std::vector<std::string> candidates_text;
  std::vector<const char*> candidates;
  std::vector<std::string> watcher_argv_text;
  std::vector<char*> watcher_argv_pointers;
  char** watcher_argv = nullptr;
  qm_watch_plan watch{};  // its report pipe and parent are the child's too
  int death_signal = 0;
  int watcher_fd = -1;  // the watcher's program, or -1 to run it in the child
  int environment_fd = -1;  // the server's environment for the watcher's program
  // The descriptors above the standard ones that the child keeps, ascending.
  std::vector<int> kept;
  int max_fd = 0;
};

// Everything one start prepares before the fork, and owns: the descriptors
// made for it close with it, in this process, once the child has its copies.
// Pointers into its own members are kept, so it never moves.
struct Launch {
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  UniqueFd our_stdin;
  UniqueFd our_stdout;
  std::vector<UniqueFd> child_ends;
  UniqueFd report_read;
  UniqueFd report_write;
  UniqueFd environment_file;
  UniqueFd refused_program;
  ChildPlan plan;
};

// The program's arguments and its environment: this process's, with the
// overlay on top.
Expected<void, TransportError> prepare_command(const ProcessSpec& spec, Launch& launch) {
  if (spec.program.empty() || has_nul(spec.program)) return unexpected(spawn_error(EINVAL));
  launch.argv_text.reserve(spec.args.size() + 1);
  launch.argv_text.push_back(spec.program);
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return unexpected(spawn_error(EINVAL));
    launch.argv_text.push_back(arg);
  }

  std::set<std::string> overlaid;
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return unexpected(TransportError(TransportError::Kind::Spawn,
                                       "Invalid environment variable name or value for " + debug_quote(name)));
    }
    overlaid.insert(name);
  }
  auto& env_text = launch.env_text;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string name(text.substr(0, equals));
    if (!overlaid.count(name)) env_text.emplace_back(text);
  }
  for (const auto& [name, value] : spec.env) {
    // A name given twice: the last value wins. (Clang 14 lets no lambda capture a structured binding.)
    const std::string prefix = name + "=";
    std::erase_if(env_text, [&prefix](const std::string& item) { return item.compare(0, prefix.size(), prefix) == 0; });
    env_text.push_back(prefix + value);
  }

  for (auto& text : launch.argv_text) launch.argv.push_back(text.data());
  launch.argv.push_back(nullptr);
  for (auto& text : env_text) launch.envp.push_back(text.data());
  launch.envp.push_back(nullptr);

  auto& plan = launch.plan;
  plan.candidates_text = program_candidates(spec.program);
  for (const auto& candidate : plan.candidates_text) plan.candidates.push_back(candidate.c_str());
  plan.watch.candidates = plan.candidates.data();
  plan.watch.candidate_count = static_cast<int>(plan.candidates.size());
  plan.watch.argv = launch.argv.data();
  plan.watch.envp = launch.envp.data();
  return {};
}

// The child's standard streams: our pipes' ends, /dev/null, or this process's own.
Expected<void, TransportError> prepare_streams(const ProcessSpec& spec, Launch& launch) {
  auto setup = [&](StdioMode mode, int target, bool child_reads, UniqueFd& ours) -> int {
    switch (mode) {
      case StdioMode::Inherit: return 0;
      case StdioMode::Null:
        launch.plan.redirects.push_back({target, -1, child_reads});
        return 0;
      case StdioMode::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        ours = std::move(child_reads ? write_end : read_end);
        UniqueFd& child_end = launch.child_ends.emplace_back(std::move(child_reads ? read_end : write_end));
        launch.plan.redirects.push_back({target, child_end.get(), child_reads});
        return 0;
      }
    }
    return 0;
  };
  UniqueFd no_stderr_pipe;
  const StdioMode stderr_mode = spec.stderr_mode == StdioMode::Pipe ? StdioMode::Null : spec.stderr_mode;
  int error = setup(spec.stdin_mode, STDIN_FILENO, true, launch.our_stdin);
  if (error == 0) error = setup(spec.stdout_mode, STDOUT_FILENO, false, launch.our_stdout);
  if (error == 0) error = setup(stderr_mode, STDERR_FILENO, false, no_stderr_pipe);
  if (error != 0) return unexpected(spawn_error(error));
  return {};
}

// A failed start, of the watcher or of the program, is reported through
// this pipe; the program's exec closes its last copy (close-on-exec), which
// the read after the fork sees as its end.
Expected<void, TransportError> prepare_report(Launch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(spawn_error(errno));
  launch.report_read = above_standard_streams(UniqueFd(report[0]));
  launch.report_write = above_standard_streams(UniqueFd(report[1]));
  if (!launch.report_read || !launch.report_write) return unexpected(spawn_error(EMFILE));
  launch.plan.watch.report_fd = launch.report_write.get();
  launch.plan.watch.parent = ::getpid();
  launch.plan.death_signal = qm_watch_parent_death_signal();
  return {};
}

// How the watcher runs: its program with the server's environment in a
// memory file of its own, or, where either is refused, in the forked child.
void prepare_watcher(const ProcessSpec& spec, Launch& launch) {
  auto& plan = launch.plan;
  if (spec.watcher == WatcherMode::Program) plan.watcher_fd = watcher_program_fd();
  if (spec.watcher == WatcherMode::ProgramRefused) {
    launch.refused_program = refused_watcher_program();
    plan.watcher_fd = launch.refused_program.get();
  }
  if (plan.watcher_fd >= 0) {
    // The environment goes to the watcher in a memory file of its own, never
    // on its command line, which every user of the machine can read.
    std::string block;
    for (const auto& entry : launch.env_text) block.append(entry).push_back('\0');
    launch.environment_file = sealed_memory_file(
        "qm_watcher_environment", std::span(reinterpret_cast<const unsigned char*>(block.data()), block.size()), false);
    plan.environment_fd = launch.environment_file.get();
    // Without it the watcher runs in the child, with the environment in its memory.
    if (plan.environment_fd < 0) plan.watcher_fd = -1;
  }
  if (plan.watcher_fd >= 0) {
    // qm_watcher REPORT_FD PARENT_PID ENVIRONMENT_FD CANDIDATES ARGUMENTS CANDIDATE... ARGUMENT... (watcher_main.c)
    plan.watcher_argv_text = {"qm_watcher",
                              std::to_string(plan.watch.report_fd),
                              std::to_string(plan.watch.parent),
                              std::to_string(plan.environment_fd),
                              std::to_string(plan.candidates_text.size()),
                              std::to_string(launch.argv_text.size())};
    auto& pointers = plan.watcher_argv_pointers;
    for (auto& text : plan.watcher_argv_text) pointers.push_back(text.data());
    for (auto& text : plan.candidates_text) pointers.push_back(text.data());
    pointers.insert(pointers.end(), launch.argv.begin(), launch.argv.end());  // the null at its end too
    plan.watcher_argv = pointers.data();
    plan.kept = {plan.watch.report_fd, plan.watcher_fd, plan.environment_fd};
  } else {
    plan.kept = {plan.watch.report_fd};
  }
  std::sort(plan.kept.begin(), plan.kept.end());
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                    : 1 << 16;
}

void close_from_to(int first, int last) {  // both included; async-signal-safe
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0) return;
#endif
  for (int fd = first; fd <= last; ++fd) ::close(fd);
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // Told when the thread that started it ends, however this process ends.
  // The parent may have gone before this was set: then nobody would send it.
  if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) qm_watch_fail(plan.watch.report_fd, errno);
  if (::getppid() != plan.watch.parent) ::_exit(127);
  // A group of its own, so that a signal for the server's group is the server's alone.
  if (::setpgid(0, 0) != 0) qm_watch_fail(plan.watch.report_fd, errno);

  for (const auto& redirect : plan.redirects) {
    int source = redirect.source;
    if (source < 0) {
      source = ::open("/dev/null", (redirect.reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (source < 0) qm_watch_fail(plan.watch.report_fd, errno);
    }
    if (source == redirect.target) {
      if (::fcntl(source, F_SETFD, 0) != 0) qm_watch_fail(plan.watch.report_fd, errno);
    } else if (::dup2(source, redirect.target) < 0) {
      qm_watch_fail(plan.watch.report_fd, errno);
    }
  }
  // Nothing but the three standard streams reaches the server: a descriptor
  // that some other part of this process opened without close-on-exec (a
  // listening socket, another connection) must never be held by a server.
  // The report pipe closes on the server's exec; the watcher's program
  // closes on the watcher's, and the watcher closes its environment once it
  // has read it.
  int next = STDERR_FILENO + 1;
  for (const int fd : plan.kept) {
    close_from_to(next, fd - 1);
    next = fd + 1;
  }
  close_from_to(next, plan.max_fd);

  // The watcher, from its program; where running that is refused, here.
  if (plan.watcher_fd >= 0) {
    // Only the program's exec may take the environment's file: it stays
    // closed on exec until then.
    if (::fcntl(plan.watch.report_fd, F_SETFD, 0) == 0 && ::fcntl(plan.environment_fd, F_SETFD, 0) == 0) {
      // The server's environment is in its memory file: none of it applies to the watcher.
      char* no_environment[] = {nullptr};
      ::execveat(plan.watcher_fd, "", plan.watcher_argv, no_environment, AT_EMPTY_PATH);
    }
    // Refused: the watcher here has the environment in its memory, and the
    // server gets neither file.
    ::close(plan.watcher_fd);
    ::close(plan.environment_fd);
  }
  qm_watch(&plan.watch);
}

// Every step of a start before the fork.
Expected<void, TransportError> prepare(const ProcessSpec& spec, Launch& launch) {
  if (auto made = prepare_command(spec, launch); !made) return made;
  if (auto made = prepare_streams(spec, launch); !made) return made;
  if (auto made = prepare_report(launch); !made) return made;
  prepare_watcher(spec, launch);
  return {};
}

// Forks the child, which goes on to start the program; the report pipe then
// tells how that went (read_report).
// REQUIRES: `launch` prepared.
Expected<pid_t, TransportError> fork_child(Launch& launch) {
  // No handler of ours may run in the child before it has put every signal
  // back at its default.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(launch.plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return unexpected(spawn_error(fork_error));
  // The child does the same; whichever comes first, the group exists before
  // anyone signals it.
  ::setpgid(pid, pid);
  launch.report_write.reset();
  launch.child_ends.clear();
  return pid;
}

// The report of a start, once the pipe is readable (or, for a blocking
// descriptor, once the start is over): 0 when the program's exec closed the
// pipe, else the failure's errno; nullopt when there is nothing to read yet.
std::optional<int> read_report(int fd) {
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (got > 0) return exec_error != 0 ? exec_error : ENOEXEC;
  return 0;
}

// The hard stops that a HardStopBatch on this thread takes over.
thread_local HardStopBatch* t_batch = nullptr;

}  // namespace

// Shared by the tasks that wait for, signal and reap one child.
struct ChildProcess::State {
  std::mutex mutex;
  int pid = -1;
  UniqueFd pidfd;
  std::optional<ExitStatus> reaped;

  ~State() {
    // The watcher is unreaped, so its pid cannot have been reused.
    if (pid > 0 && !reaped) {
      hard_stop();
      if (t_batch) {
        t_batch->take(pid, std::move(pidfd));
        return;
      }
      // The tree goes in moments; one of its processes that cannot die (stuck
      // in the kernel) must not hold the owner up for good.
      if (!exited_within(kHardStopWait)) ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      g_unreaped.fetch_sub(1);
    }
  }

  // The watcher's hard stop: it kills the server's whole tree at once, and
  // ends when nothing of it is left (watcher.h). Continued too, should anyone
  // have stopped it.
  void hard_stop() const {
    ::kill(pid, qm_watch_parent_death_signal());
    ::kill(pid, SIGCONT);
  }

  // Blocks until the watcher has exited (unreaped), or `limit` has passed.
  bool exited_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pidfd) {
        pollfd ready{pidfd.get(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
      } else {
        ::usleep(1000);
      }
    }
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

HardStopBatch::HardStopBatch() : outer_(std::exchange(t_batch, this)) {}

void HardStopBatch::take(int pid, UniqueFd pidfd) { children_.push_back(Child{pid, std::move(pidfd)}); }

HardStopBatch::~HardStopBatch() {
  t_batch = outer_;
  // Each signalled as it was taken; now they all get the same time.
  const auto deadline = std::chrono::steady_clock::now() + kHardStopWait;
  auto exited = [](const Child& child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  };
  std::vector<const Child*> running;
  for (const auto& child : children_) running.push_back(&child);
  for (;;) {
    std::erase_if(running, [&](const Child* child) { return exited(*child); });
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (running.empty() || left.count() <= 0) break;
    // A pidfd becomes readable as its process exits; without one, a moment's pause.
    std::vector<pollfd> waits;
    for (const Child* child : running) {
      if (child->pidfd) waits.push_back(pollfd{child->pidfd.get(), POLLIN, 0});
    }
    const auto timeout = waits.size() == running.size() ? left.count() : std::min<long>(5, left.count());
    ::poll(waits.data(), waits.size(), static_cast<int>(timeout));
  }
  for (const Child* child : running) ::kill(child->pid, SIGKILL);
  for (const auto& child : children_) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_unreaped.fetch_sub(1);
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ChildProcess ChildProcess::adopt(int pid, UniqueFd our_stdin, UniqueFd our_stdout) {
  ChildProcess out;
  g_unreaped.fetch_add(1);
  out.state_->pid = pid;
  out.state_->pidfd = open_pidfd(pid);
  out.stdin_ = std::move(our_stdin);
  out.stdout_ = std::move(our_stdout);
  return out;
}

Expected<ChildProcess, TransportError> ChildProcess::spawn(const ProcessSpec& spec) {
  ignore_sigpipe();
  Launch launch;
  if (auto made = prepare(spec, launch); !made) return unexpected(std::move(made.error()));
  auto pid = fork_child(launch);
  if (!pid) return unexpected(std::move(pid.error()));
  // Blocks until the start is over: the pipe ends or holds a failure.
  const int failure = read_report(launch.report_read.get()).value_or(0);
  if (failure != 0) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return unexpected(spawn_error(failure));
  }
  return adopt(*pid, std::move(launch.our_stdin), std::move(launch.our_stdout));
}

async::Task<Expected<ChildProcess, TransportError>> ChildProcess::start(ProcessSpec spec) {
  ignore_sigpipe();
  // Never moves: the plan points into it.
  auto launch = std::make_unique<Launch>();
  if (auto made = prepare(spec, *launch); !made) co_return unexpected(std::move(made.error()));
  auto pid = fork_child(*launch);
  if (!pid) co_return unexpected(std::move(pid.error()));
  // Ours from the fork on: abandoned at any step, it goes with its tree.
  ChildProcess out = adopt(*pid, std::move(launch->our_stdin), std::move(launch->our_stdout));
  asio::posix::stream_descriptor report(co_await asio::this_coro::executor, launch->report_read.release());
  launch.reset();
  std::optional<int> failure;
  bool abandoned = false;
  try {
    while (!failure) {
      co_await report.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      failure = read_report(report.native_handle());
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    abandoned = true;
  }
  if (abandoned) {
    // A start nobody waits for: its tree gets the hard stop at once, and the
    // runtime's thread never blocks for its end.
    co_await asio::this_coro::reset_cancellation_state();
    co_await out.end_now();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (*failure != 0) {
    // The watcher exits as it reports; reaped here, without a wait of the thread's.
    co_await out.wait_exit();
    co_await out.terminate(std::chrono::milliseconds(0));
    co_return unexpected(spawn_error(*failure));
  }
  co_return out;
}

async::Task<void> ChildProcess::end_now() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped || state_->peek()) co_return;
    state_->hard_stop();
  }
  if (co_await async::with_timeout(wait_exit(), kHardStopWait)) co_return;
  // Reaped as the object goes, at once.
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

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
    if (state_->pidfd) fd = ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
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
    // The watcher relays it to the server's whole tree.
    if (!state_->peek()) ::kill(pid, SIGTERM);
  }
  co_await async::with_timeout(wait_exit(), grace);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) co_return *state_->reaped;
    // Whatever is left. The watcher is still unreaped, so its pid still names it.
    if (!state_->peek()) state_->hard_stop();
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
