// Child processes that belong to their owner, and with them everything they
// start. Each program runs under a watcher of ours (mcp/transport/watcher/
// watcher.h): the direct child, leader of a process group of its own in which
// the program runs, with the program's standard streams passed straight
// through, ending with the program's own status. The watcher is two small
// processes, each a subreaper, so that the program's tree, whatever groups
// and sessions it moves to and whatever orphans it leaves, stays below one of
// them, and a kill of either leaves the other to end the tree.
//
// Ending a child sends the program's whole tree SIGTERM, then, once the
// program has ended or after a grace period, SIGKILL to all that is left,
// round after round until nothing is, and reaps the watcher. When the thread
// that started a child ends, or this process ends in a way that runs no
// destructor (kill -9, a crash), the watcher kills the whole tree at once: a
// program behind `sh -c` or a wrapper that starts it as its own child goes
// too, and so does what the program leaves behind when it ends first (a
// launcher that starts the real server and leaves): the watcher stays until
// that has ended too, or until terminate(). What a program asks another
// service to start (a container daemon, the user's service manager) is not
// below it, and is beyond the watcher.
//
// The watcher is a small program of its own, run from memory and started
// with posix_spawn, which copies nothing of this process (child_launch.hpp);
// where the system refuses that, the same code runs in a forked child
// without exec, which copies this process's page tables at the fork and then
// keeps a copy-on-write image of it (docs/performance.md).
//
// SIGPIPE: a write to a pipe whose reader has gone would end this process by
// default. spawn() therefore sets SIGPIPE to "ignore" for the whole process
// once (ignore_sigpipe); the program gets every signal at its default again.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "mcp/error.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::mcp {

enum class StdioMode { Inherit, Null, Pipe };

// Where the watcher runs: its own program (where the system refuses that, the
// forked child), or the forked child in any case. ProgramRefused is for tests:
// the program is offered as a system that refuses to run memory files leaves
// it (without the permission to execute), so the start takes its fall-back.
enum class WatcherMode { Program, Forked, ProgramRefused };

struct ProcessSpec {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  ProcessSpec() = default;

  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // the arguments after the program name
  // Set on top of this process's environment; a name given here replaces an
  // inherited variable of that name. The environment is never cleared.
  std::vector<std::pair<std::string, std::string>> env;
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Inherit;  // Inherit or Null (Pipe counts as Null)
  WatcherMode watcher = WatcherMode::Program;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the ending signal, or 0
  // "exited with status 1", "killed by signal 9"
  std::string to_string() const;
};

class ChildProcess {
 public:
  // Starts the program; the error text is the operating system's (a program
  // that cannot be run is an error here, not an exit status). Blocks the
  // calling thread until the program's exec (or its failure).
  // REQUIRES: the calling thread lives as long as the child should: the
  // child is killed when that thread ends.
  static Expected<ChildProcess, TransportError> spawn(const ProcessSpec& spec);
  // The same without blocking: the watcher's start runs on the calling
  // thread (which the child's life is bound to, as for spawn), up to the
  // watcher's own exec, and the report of the server's exec is awaited as
  // any other descriptor. Cancelled meanwhile, the child
  // started gets the hard stop at once, is awaited (a bounded time) and
  // reaped, and operation_aborted is thrown.
  // REQUIRES: the caller runs on a runtime's I/O thread that lives as long
  // as the child should.
  static async::Task<Expected<ChildProcess, TransportError>> start(ProcessSpec spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Kills the whole tree at once and reaps the child when terminate() has not run.
  ~ChildProcess();

  // The watcher's process id, which is the group's.
  int pid() const;
  // Our ends of the piped streams; the caller takes ownership (-1 when not piped).
  int take_stdin() { return stdin_.release(); }
  int take_stdout() { return stdout_.release(); }

  // The exit status once the child has exited (the program, and whatever it
  // left behind); it stays unreaped until terminate().
  std::optional<ExitStatus> exit_status() const;
  // Waits until the child has exited (without reaping it).
  async::Task<ExitStatus> wait_exit();
  // SIGTERM to the program's whole tree, SIGKILL to whatever is left of it
  // once the program has ended or after `grace`, then reaps the child; the
  // program's own status, unless the grace ran out. Safe to call again: later calls return the same status.
  // These three may run at the same time from different tasks.
  async::Task<ExitStatus> terminate(std::chrono::milliseconds grace);

 private:
  struct State;
  ChildProcess();
  // The child started as `pid`, with our ends of its piped streams.
  static ChildProcess adopt(int pid, UniqueFd our_stdin, UniqueFd our_stdout);
  // The hard stop without the grace; waits (a bounded time) for the watcher's
  // end, killing it past that. The object's end then reaps it.
  async::Task<void> end_now();

  std::unique_ptr<State> state_;
  UniqueFd stdin_;
  UniqueFd stdout_;
};

// While one lives on a thread, a child that is dropped there unreaped (its
// owner destroyed, as when a stopped runtime's tasks are) gets its hard
// stop at once and is left to the batch, instead of being waited for before
// the next one's turn. As the batch goes, it waits for all of them together,
// up to one bound for all, kills the watchers still there past it, and reaps
// every one: the end of many children takes about as long as the slowest.
// One thread's: made and destroyed on it; batches nest.
class HardStopBatch {
 public:
  HardStopBatch();
  ~HardStopBatch();
  HardStopBatch(const HardStopBatch&) = delete;
  HardStopBatch& operator=(const HardStopBatch&) = delete;

  // The children taken over so far.
  std::size_t size() const { return children_.size(); }

 private:
  friend class ChildProcess;
  struct Child {
    int pid;
    UniqueFd pidfd;  // may be empty (a kernel without pidfds)
  };
  // A child whose hard stop was signalled; the batch reaps it.
  void take(int pid, UniqueFd pidfd);

  std::vector<Child> children_;
  HardStopBatch* outer_;
};

// Sets SIGPIPE to "ignore" for this process (once; thread-safe).
void ignore_sigpipe();

// Children started by this process that have not been reaped yet; a program
// that is shutting down waits (a bounded time) for it to reach zero.
std::size_t unreaped_child_processes();

}  // namespace qm::mcp
