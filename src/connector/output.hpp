// The bridge's standard output: one line per message from the gateway.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qm::connector {

// True for a pipe or a socket, which the runtime can wait on; false for a
// file or a terminal, and for a descriptor that is not open.
bool is_pipe_or_socket(int fd);

class LineOutput {
 public:
  // A pipe or socket is written asynchronously, so that a client that is slow
  // to read holds up only this direction of the relay; anything else (a file,
  // a terminal) with plain blocking writes.
  LineOutput(async::Executor executor, int fd);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes `text` and one line feed, all of it, unbuffered. The error is the
  // system's text for the failure, e.g. "Broken pipe (os error 32)".
  async::Task<Expected<void, std::string>> write_line(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::connector
