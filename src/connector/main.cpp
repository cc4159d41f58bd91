// The bridge program: an MCP client application starts it; it joins the
// application's standard input and output to the gateway's WebSocket.
#include "connector/args.hpp"
#include "connector/session.hpp"
#include "connector/standard_fds.hpp"
#include "core/async/runtime.hpp"
#include "core/text.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Standard error may share the non-blocking description of standard output.
      pollfd ready{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&ready, 1, 1000) > 0) continue;
    }
    if (n <= 0) return;  // nothing else to report to
    done += static_cast<std::size_t>(n);
  }
}

int fatal(const std::string& message) {
  write_stderr("qm_connector: fatal error: " + message + "\n");
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before any descriptor is opened.
  if (!qm::connector::reserve_standard_fds()) return fatal("Failed to stand in for a closed standard descriptor");
  // A closed standard output or socket shows as a failed write, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<qm::async::Runtime> runtime;
  try {
    // The main thread runs the session and its tasks one handler at a time
    // without strands: a worker thread would only add a thread's start and
    // memory, and more would add hand-overs. It blocks when it has nothing to do.
    runtime.emplace(qm::async::Runtime::OnCallingThread{});
  } catch (const std::exception& e) {
    return fatal(std::string("Failed building the Runtime: ") + e.what());
  }

  auto args = qm::connector::parse_connector_args(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  if (!args) return args.error();

  qm::Expected<void, std::string> outcome;
  try {
    outcome = qm::async::run_here(*runtime, qm::connector::run_connector(std::move(*args)));
    runtime.reset();  // drops what the session left running
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  if (!outcome) {
    write_stderr("Error: " + qm::debug_quote(outcome.error()) + "\n");
    return 1;
  }
  return 0;
}
