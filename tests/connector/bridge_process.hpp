// The bridge program as a child process with its three standard streams on
// pipes, as an MCP client application runs it. Killed if still running when
// the object goes.
#pragma once

#include "support/support.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

class BridgeProcess {
 public:
  // What the bridge's standard input is: a pipe, one end of a socket pair
  // (write() and close_stdin() use the other), or the file `stdin_file`.
  enum class Input { Pipe, Socket, File };
  explicit BridgeProcess(const std::vector<std::string>& args, Input input = Input::Pipe,
                         const std::string& stdin_file = {});
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  void write(std::string_view bytes);
  // Writes as much of `bytes` as the bridge takes before it has taken nothing
  // for `stall`; how much that was.
  std::size_t write_until_stalled(std::string_view bytes, std::chrono::milliseconds stall);
  void close_stdin();
  // Closes our end of its standard output: its next write fails.
  void close_stdout();

  // One line of standard output without its line feed; nullopt at its end or
  // when nothing complete came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kDeadline);
  // The exit status, or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = kDeadline);
  // Everything it wrote to standard error (call after wait()).
  std::string stderr_text();
  // The rest of standard output (call after wait()).
  std::string stdout_rest();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
};

// Runs the bridge with `args`, stdin closed at once, and returns its status,
// standard output and standard error.
struct BridgeRun {
  int status;
  std::string out;
  std::string err;
};
BridgeRun run_bridge(const std::vector<std::string>& args);

}  // namespace qm::test
