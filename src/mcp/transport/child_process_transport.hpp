// The MCP stdio transport: a child process whose standard input and output
// carry newline-delimited JSON-RPC messages, one ordered stream each way
// (Delivery::Stream). Releasing or closing the transport ends the child's
// whole process tree and reaps it.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "mcp/transport.hpp"
#include "mcp/transport/child_process.hpp"

#include <chrono>
#include <memory>

namespace qm::mcp {

struct ChildProcessTransportOptions {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  ChildProcessTransportOptions() = default;

  ProcessSpec process;  // standard input and output are always piped
  Limits limits;
  // How long close() waits after SIGTERM before it kills the tree: short
  // enough that a closed connection's servers are gone within a second, also
  // one that ignores SIGTERM.
  std::chrono::milliseconds kill_grace{900};
  // A send whose message the child reads nothing of for this long fails
  // (TransportError::Kind::Unread) and closes the child's input; a child that
  // reads, however slowly, is written to until the message is out.
  std::chrono::milliseconds write_stall{30000};
};

// Starts the child, blocking the calling thread until its program's exec
// (ChildProcess::spawn): for a thread that runs no runtime. The error is the
// start failure (the operating system's text).
Expected<std::unique_ptr<Transport>, TransportError> make_child_process_transport(async::Executor executor,
                                                                                 ChildProcessTransportOptions options);
// The same without blocking, for a task on a runtime's I/O thread
// (ChildProcess::start): a cancelled start ends the child it began.
async::Task<Expected<std::unique_ptr<Transport>, TransportError>> start_child_process_transport(
    async::Executor executor, ChildProcessTransportOptions options);

}  // namespace qm::mcp
