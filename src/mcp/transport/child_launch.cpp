#include "mcp/transport/child_launch.hpp"

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "mcp/transport/watcher/watcher.h"
#include "mcp/transport/watcher/watcher_program.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <set>
#include <span>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qm::mcp::detail {

namespace {

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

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
  static const UniqueFd fd = sealed_memory_file("qm_watcher", watcher_program(), true);
  return fd.get();
}

// The watcher's program as a system that refuses to run memory files
// leaves it: a memory file without the permission to execute it.
UniqueFd refused_watcher_program() {
  UniqueFd fd = sealed_memory_file("qm_watcher", watcher_program(), false);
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

// One of the server's standard streams: a pipe's end, or /dev/null.
struct Redirect {
  int target;  // 0, 1 or 2
  int source;  // the pipe's end (above the standard descriptors), or -1 for /dev/null
  bool reads;  // the child reads it
};

// Where the spawned watcher's program finds its descriptors: the file
// actions move them here and close every one above.
constexpr int kReportFd = 3;
constexpr int kEnvironmentFd = 4;
constexpr int kProgramFd = 5;  // its own program, which it closes first thing

// Everything one start prepares, and owns: the descriptors made for it close
// with it, in this process, once the child has its copies. A forked child
// reads it after the fork, so pointers into its own members are kept and it
// never moves.
struct Launch {
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates_text;
  std::vector<const char*> candidates;
  std::vector<Redirect> redirects;
  UniqueFd our_stdin;
  UniqueFd our_stdout;
  std::vector<UniqueFd> child_ends;
  UniqueFd report_read;
  UniqueFd report_write;
  // The watcher's program, or -1 to run the watcher in a forked child.
  int program_fd = -1;
  UniqueFd refused_program;
  UniqueFd environment_file;  // the server's environment, for the program
  qm_watch_plan watch{};  // for the forked child: its report pipe and parent are the child's too
  int death_signal = 0;
};

// The server's arguments and its environment: this process's, with the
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

  launch.candidates_text = program_candidates(spec.program);
  for (const auto& candidate : launch.candidates_text) launch.candidates.push_back(candidate.c_str());
  launch.watch.candidates = launch.candidates.data();
  launch.watch.candidate_count = static_cast<int>(launch.candidates.size());
  launch.watch.argv = launch.argv.data();
  launch.watch.envp = launch.envp.data();
  return {};
}

// The server's standard streams: our pipes' ends, /dev/null, or this process's own.
Expected<void, TransportError> prepare_streams(const ProcessSpec& spec, Launch& launch) {
  auto setup = [&](StdioMode mode, int target, bool child_reads, UniqueFd& ours) -> int {
    switch (mode) {
      case StdioMode::Inherit: return 0;
      case StdioMode::Null:
        launch.redirects.push_back({target, -1, child_reads});
        return 0;
      case StdioMode::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        ours = std::move(child_reads ? write_end : read_end);
        // Above the standard descriptors, so that moving one end into place
        // never overwrites another still to be moved.
        UniqueFd& child_end =
            launch.child_ends.emplace_back(above_standard_streams(std::move(child_reads ? read_end : write_end)));
        if (!child_end) return EMFILE;
        launch.redirects.push_back({target, child_end.get(), child_reads});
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

// A failed start, of the watcher or of the server, is reported through this
// pipe; the server's exec closes its last copy (close-on-exec), which the
// read after the start sees as its end.
Expected<void, TransportError> prepare_report(Launch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(spawn_error(errno));
  launch.report_read = above_standard_streams(UniqueFd(report[0]));
  launch.report_write = above_standard_streams(UniqueFd(report[1]));
  if (!launch.report_read || !launch.report_write) return unexpected(spawn_error(EMFILE));
  launch.watch.report_fd = launch.report_write.get();
  launch.watch.parent = ::getpid();
  launch.death_signal = qm_watch_parent_death_signal();
  return {};
}

// How the watcher runs: its program with the server's environment in a
// memory file of its own, or, where either is refused, in a forked child.
void prepare_watcher(const ProcessSpec& spec, Launch& launch) {
  if (spec.watcher == WatcherMode::Program) launch.program_fd = watcher_program_fd();
  if (spec.watcher == WatcherMode::ProgramRefused) {
    launch.refused_program = refused_watcher_program();
    launch.program_fd = launch.refused_program.get();
  }
  if (launch.program_fd >= 0) {
    // The environment goes to the watcher in a memory file of its own, never
    // on its command line, which every user of the machine can read.
    std::string block;
    for (const auto& entry : launch.env_text) block.append(entry).push_back('\0');
    launch.environment_file = sealed_memory_file(
        "qm_watcher_environment", std::span(reinterpret_cast<const unsigned char*>(block.data()), block.size()), false);
    // Without it the watcher runs in the child, with the environment in its memory.
    if (!launch.environment_file) launch.program_fd = -1;
  }
}

// Every step of a start before the watcher's.
Expected<void, TransportError> prepare(const ProcessSpec& spec, Launch& launch) {
  if (auto made = prepare_command(spec, launch); !made) return made;
  if (auto made = prepare_streams(spec, launch); !made) return made;
  if (auto made = prepare_report(launch); !made) return made;
  prepare_watcher(spec, launch);
  return {};
}

// posix_spawn's file actions and attributes, released as they go.
class SpawnSetup {
 public:
  SpawnSetup() {
    error_ = ::posix_spawn_file_actions_init(&actions_);
    if (error_ == 0) error_ = ::posix_spawnattr_init(&attributes_);
    if (error_ != 0) ::posix_spawn_file_actions_destroy(&actions_);
    ready_ = error_ == 0;
  }
  ~SpawnSetup() {
    if (!ready_) return;
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Notes the first failure of a step; the later steps are then skipped by spawn().
  void step(int result) {
    if (error_ == 0) error_ = result;
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }
  int spawn(pid_t& pid, const char* path, char* const argv[], char* const envp[]) {
    if (error_ == 0) error_ = ::posix_spawn(&pid, path, &actions_, &attributes_, argv, envp);
    return error_;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  int error_ = 0;
  bool ready_ = false;
};

// Starts the watcher from its program; 0, or the errno of the exec or of a
// step before it (the child is gone then). The system's own code does all
// the child does before the exec: the streams and descriptors, the group,
// the signal mask. The program sets its death signal itself (watcher_main.c).
int spawn_program(Launch& launch, pid_t& pid) {
  SpawnSetup setup;
  for (const auto& redirect : launch.redirects) {
    setup.step(redirect.source < 0 ? ::posix_spawn_file_actions_addopen(setup.actions(), redirect.target, "/dev/null",
                                                                         redirect.reads ? O_RDONLY : O_WRONLY, 0)
                                   : ::posix_spawn_file_actions_adddup2(setup.actions(), redirect.source,
                                                                        redirect.target));
  }
  // The program's three descriptors to their numbers, each first to a number
  // that none of the three holds, so that no move overwrites one still to be
  // moved; a copy made by dup2 stays open across the exec. Every other
  // descriptor is closed: nothing that some other part of this process
  // opened without close-on-exec (a listening socket, another connection)
  // reaches the watcher or the server.
  const std::array<int, 3> sources{launch.report_write.get(), launch.environment_file.get(), launch.program_fd};
  std::array<int, 3> scratch{};
  int next = kProgramFd + 1;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    while (std::find(sources.begin(), sources.end(), next) != sources.end()) ++next;
    scratch[i] = next++;
    setup.step(::posix_spawn_file_actions_adddup2(setup.actions(), sources[i], scratch[i]));
  }
  const std::array<int, 3> targets{kReportFd, kEnvironmentFd, kProgramFd};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    setup.step(::posix_spawn_file_actions_adddup2(setup.actions(), scratch[i], targets[i]));
  }
  setup.step(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), kProgramFd + 1));
  // A group of its own, so that a signal for the server's group is the
  // server's alone; every signal blocked until the watcher waits for its own.
  sigset_t all;
  sigfillset(&all);
  setup.step(::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK));
  setup.step(::posix_spawnattr_setpgroup(setup.attributes(), 0));
  setup.step(::posix_spawnattr_setsigmask(setup.attributes(), &all));

  // qm_watcher REPORT_FD PARENT_PID PARENT_THREAD ENVIRONMENT_FD CANDIDATES ARGUMENTS CANDIDATE... ARGUMENT...
  // (watcher_main.c). The thread is the one its death signal is bound to: this one.
  std::vector<std::string> head{"qm_watcher",
                                std::to_string(kReportFd),
                                std::to_string(launch.watch.parent),
                                std::to_string(::gettid()),
                                std::to_string(kEnvironmentFd),
                                std::to_string(launch.candidates_text.size()),
                                std::to_string(launch.argv_text.size())};
  std::vector<char*> argv;
  for (auto& text : head) argv.push_back(text.data());
  for (auto& text : launch.candidates_text) argv.push_back(text.data());
  argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());  // the null at its end too
  // The server's environment is in its memory file: none of it applies to the watcher.
  char* no_environment[] = {nullptr};
  const std::string path = "/proc/self/fd/" + std::to_string(kProgramFd);
  return setup.spawn(pid, path.c_str(), argv.data(), no_environment);
}

// The forked child, which runs the watcher without an exec: async-signal-safe
// calls only.
[[noreturn]] void run_forked_watcher(const Launch& launch) {
  const int report = launch.watch.report_fd;
  // Told when the thread that started it ends, however this process ends.
  // The parent may have gone before this was set: then nobody would send it.
  if (::prctl(PR_SET_PDEATHSIG, launch.death_signal) != 0) qm_watch_fail(report, errno);
  if (::getppid() != launch.watch.parent) ::_exit(127);
  // A group of its own, so that a signal for the server's group is the server's alone.
  if (::setpgid(0, 0) != 0) qm_watch_fail(report, errno);

  for (const auto& redirect : launch.redirects) {
    int source = redirect.source;
    if (source < 0) {
      source = ::open("/dev/null", (redirect.reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (source < 0) qm_watch_fail(report, errno);
    }
    if (source == redirect.target) {
      if (::fcntl(source, F_SETFD, 0) != 0) qm_watch_fail(report, errno);
    } else if (::dup2(source, redirect.target) < 0) {
      qm_watch_fail(report, errno);
    }
  }
  // Nothing but the three standard streams reaches the server; the report
  // pipe closes on the server's exec.
  qm_watch_close_from_to(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1);
  qm_watch_close_from_to(static_cast<unsigned>(report) + 1, ~0U);
  qm_watch(&launch.watch);
}

// Forks the child that runs the watcher.
Expected<pid_t, TransportError> fork_watcher(const Launch& launch) {
  // No handler of ours may run in the child before it has put every signal
  // back at its default.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_forked_watcher(launch);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return unexpected(spawn_error(fork_error));
  // The child does the same; whichever comes first, the group exists before
  // anyone signals it.
  ::setpgid(pid, pid);
  return pid;
}

}  // namespace

TransportError spawn_error(int error) { return TransportError(TransportError::Kind::Spawn, os_error_text(error)); }

Expected<StartedWatcher, TransportError> start_watcher(const ProcessSpec& spec) {
  // Never moves: a forked child reads it through its own pointers.
  auto launch = std::make_unique<Launch>();
  if (auto made = prepare(spec, *launch); !made) return unexpected(std::move(made.error()));
  pid_t pid = -1;
  // Refused (a system that runs no program from memory, or no /proc): the
  // watcher runs in a forked child, with the environment in its memory.
  if (launch->program_fd < 0 || spawn_program(*launch, pid) != 0) {
    auto forked = fork_watcher(*launch);
    if (!forked) return unexpected(std::move(forked.error()));
    pid = *forked;
  }
  StartedWatcher out;
  out.pid = pid;
  out.report = std::move(launch->report_read);
  out.our_stdin = std::move(launch->our_stdin);
  out.our_stdout = std::move(launch->our_stdout);
  return out;
}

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

}  // namespace qm::mcp::detail
