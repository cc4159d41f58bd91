// Helpers for the MCP library's tests: the scripted fake server, servers
// started over HTTP, and a handler that records what it is given.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "mcp/client_service.hpp"
#include "mcp/transport/child_process.hpp"
#include "mcp/transport/child_process_transport.hpp"
#include "support/async_test.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

inline std::filesystem::path fake_server_script() { return source_dir() / "tests" / "mcp" / "fake_server.mjs"; }

using Env = std::vector<std::pair<std::string, std::string>>;

// The fake server over stdio, as a child-process transport; `write_stall`
// replaces the transport's own when given.
inline std::unique_ptr<mcp::Transport> fake_stdio_transport(
    async::Executor executor, Env env = {}, std::optional<std::chrono::milliseconds> write_stall = std::nullopt) {
  mcp::ChildProcessTransportOptions options;
  if (write_stall) options.write_stall = *write_stall;
  options.process.program = "node";
  options.process.args = {fake_server_script().string(), "stdio"};
  options.process.env = std::move(env);
  auto transport = mcp::make_child_process_transport(std::move(executor), std::move(options));
  if (!transport) throw std::runtime_error(transport.error().to_string());
  return std::move(*transport);
}

// A server program of the tests listening on a loopback port the system
// chose (PORT=0), which it reports as "listening on N"; ended with its group
// when dropped.
class HttpServerProcess {
 public:
  // A program of others that cannot report its port: PORT names one on which
  // nothing listened, and the server is ready once it accepts there.
  struct Unreported {};
  HttpServerProcess(std::vector<std::string> args, Env env, Unreported) : port_(free_port()) {
    env.emplace_back("PORT", std::to_string(port_));
    start(std::move(args), std::move(env), mcp::StdioMode::Null);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!port_accepts(port_)) {
      if (child_->exit_status() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the server did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  HttpServerProcess(std::vector<std::string> args, Env env) {
    env.emplace_back("PORT", "0");
    start(std::move(args), std::move(env), mcp::StdioMode::Pipe);
    output_ = child_->take_stdout();
    port_ = read_port(output_);
  }
  ~HttpServerProcess() {
    if (output_ >= 0) ::close(output_);
  }
  HttpServerProcess(HttpServerProcess&& other) noexcept
      : port_(other.port_), output_(std::exchange(other.output_, -1)), child_(std::move(other.child_)) {}

 private:
  void start(std::vector<std::string> args, Env env, mcp::StdioMode output) {
    mcp::ProcessSpec spec;
    spec.program = "node";
    spec.args = std::move(args);
    spec.env = std::move(env);
    spec.stdin_mode = mcp::StdioMode::Null;
    spec.stdout_mode = output;
    spec.stderr_mode = mcp::StdioMode::Inherit;
    auto child = mcp::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().to_string());
    child_.emplace(std::move(*child));
  }

 public:
  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // The port of the first line "listening on N", waited for up to the shared deadline.
  static unsigned short read_port(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    constexpr std::string_view kPrefix = "listening on ";
    if (line.rfind(kPrefix, 0) != 0) throw std::runtime_error("the server did not start");
    return static_cast<unsigned short>(std::stoi(line.substr(kPrefix.size())));
  }

  unsigned short port_ = 0;
  int output_ = -1;  // kept open: the server may write more
  std::optional<mcp::ChildProcess> child_;
};

inline HttpServerProcess fake_http_server(Env env = {}) {
  return HttpServerProcess({fake_server_script().string(), "http"}, std::move(env));
}

// The JSON lines the fake server recorded (FAKE_RECORD).
inline std::vector<json::Value> read_record(const std::filesystem::path& file) {
  std::vector<json::Value> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto value = json::parse(line);
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

// Records every notification; optionally holds each hook until release().
class RecordingHandler : public mcp::ClientHandler {
 public:
  struct Entry {
    std::string kind;
    json::Value params;
  };

  json::Value client_info() const override {
    return json::Value{{"protocolVersion", "2025-11-25"},
                       {"capabilities", json::Value::object()},
                       {"clientInfo", {{"name", "test-client"}, {"version", "1.0.0"}}}};
  }

  async::Task<void> on_resource_updated(json::Value params) override { co_await note("resource_updated", params); }
  async::Task<void> on_resource_list_changed() override { co_await note("resource_list_changed", {}); }
  async::Task<void> on_tool_list_changed() override { co_await note("tool_list_changed", {}); }
  async::Task<void> on_prompt_list_changed() override { co_await note("prompt_list_changed", {}); }
  async::Task<void> on_cancelled(json::Value params) override { co_await note("cancelled", params); }
  async::Task<void> on_progress(json::Value params) override { co_await note("progress", params); }
  async::Task<void> on_logging_message(json::Value params) override { co_await note("message", params); }

  void hold() { held_ = true; }
  void release() {
    held_ = false;
    gate_.notify_one();
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Waits (polling) until `n` notifications have arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = kDeadline) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  async::Task<void> note(std::string kind, json::Value params) {
    while (held_) co_await gate_.wait();
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(kind), std::move(params)});
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<bool> held_{false};
  async::Notifier gate_;
};

}  // namespace qm::test
