// How a child process's watcher starts (child_process.hpp): its command,
// streams and report pipe prepared, then the watcher started from its own
// program with posix_spawn, whose child runs in this process's memory until
// its exec (CLONE_VM | CLONE_VFORK) and so copies none of it: the calling
// thread waits for that exec alone, as long at 15 MiB resident as at 1 GiB.
// Where the system refuses to run the program, or the caller asks for it
// (WatcherMode::Forked), the watcher's code runs in a forked child instead,
// which copies this process's page tables and keeps a copy-on-write image
// of it (docs/performance.md).
//
// Either way the watcher is this process's child, started by the calling
// thread and told of that thread's end (watcher.h), leader of a process
// group of its own before its start returns, with every signal blocked and
// no descriptor of this process but the server's standard streams and the
// two it needs: the report pipe and the server's environment (a sealed
// memory file, never its command line). The report pipe then tells how the
// server's start went (read_report).
#pragma once

#include "core/unique_fd.hpp"
#include "mcp/error.hpp"
#include "mcp/transport/child_process.hpp"

#include <optional>

namespace qm::mcp::detail {

struct StartedWatcher {
  int pid = -1;
  UniqueFd report;      // the report pipe's read end (close-on-exec, blocking)
  UniqueFd our_stdin;   // our ends of the piped streams, or empty
  UniqueFd our_stdout;
};

// Starts the watcher of `spec` on the calling thread; the error text is the
// operating system's. The child is unreaped and not yet counted (the caller
// adopts it).
Expected<StartedWatcher, TransportError> start_watcher(const ProcessSpec& spec);

// The report of a start, once the pipe is readable (or, for a blocking
// descriptor, once the start is over): 0 when the server's exec closed the
// pipe, else the failure's errno; nullopt when there is nothing to read yet.
std::optional<int> read_report(int fd);

// A failed start's error: the system's text for `error`.
TransportError spawn_error(int error);

}  // namespace qm::mcp::detail
