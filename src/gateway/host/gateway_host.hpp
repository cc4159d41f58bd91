// The one way a program runs a gateway: a host owns the asynchronous runtime
// (one I/O thread, which blocks when it has nothing to do), builds the
// gateway from a data folder, serves its local server as a task, runs the
// program's other tasks (command calls) and stops it all in two stages.
//
// Start here to see how qm_gateway_runner, qm_command and the desktop
// program start and stop.
//
// Threads: build(), block_on() and shutdown() are called from a thread of
// the program's own (never from the runtime's); spawn() and serve() from
// any thread.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/settings.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway {

// How long a shutdown may take, by the monotonic clock from its start: it
// waits that long at most for sessions, upstream servers and tasks to end by
// themselves before it stops hard.
inline constexpr std::chrono::milliseconds kShutdownGrace{3000};

// What a shutdown found when its grace ended.
struct ShutdownReport {
  // True when every task (every session with it), every proxy and every
  // child process had ended by itself and the whole stop took no longer than
  // its grace; false when the runtime was stopped with some of them left,
  // which its end then destroyed, or when the clock says the stop ran past
  // its grace (a process frozen or starved meanwhile).
  bool within_grace = true;
  std::vector<std::string> left;  // what was left, for people: "task local server", "2 child processes"
  std::chrono::milliseconds took{0};  // from the shutdown's start to its end, by the monotonic clock
};

class GatewayHost {
 public:
  GatewayHost();
  ~GatewayHost();  // shutdown()
  GatewayHost(const GatewayHost&) = delete;
  GatewayHost& operator=(const GatewayHost&) = delete;

  // Builds the gateway in `data_dir`, blocking the calling thread until the
  // database is set up; call once. The gateway is the host's (never null),
  // until shutdown() releases it. The failure is gateway_new's.
  Result<QuillMeshGateway*> build(std::filesystem::path data_dir, SocketAddress addr = default_listen_address(),
                                  GatewaySettings settings = {});
  // The built gateway, or null (before build() and after shutdown()).
  QuillMeshGateway* gateway() const;

  // Starts the local server of the built gateway as a task of the host; it
  // logs its own outcome ("Gateway started successfully" once it listens,
  // "Error starting gateway: {}" when it cannot, "Gateway stopped").
  // `on_listening` gets the bound address once it listens.
  void serve(std::function<void(std::string)> on_listening = {});
  // The port the local server listens on, once it does (the one the system
  // chose for port 0); nullopt before, when it could not bind, and after
  // shutdown(). Any thread.
  std::optional<std::uint16_t> local_server_port() const;

  async::Executor executor();
  // Runs `task` as a task of the host; a shutdown cancels it.
  void spawn(async::Task<void> task, std::string_view name = {});
  // Runs `task` to its end, blocking the calling thread.
  template <class T>
  T block_on(async::Task<T> task) {
    return async::block_on(executor(), std::move(task));
  }

  // Two stages: every task of the host is cancelled (the local server ends
  // its sessions, whatever their clients are sending, and their proxies
  // release their upstream servers), and the host waits for the tasks and
  // every child process to end, until `grace` has passed since the call by
  // the monotonic clock; then the runtime stops and whatever is left is
  // destroyed. A shutdown that had to stop hard, or that the clock says ran
  // past its grace, says so in a warning too. Safe to call again (the later
  // calls report nothing left); the host is unusable afterwards.
  ShutdownReport shutdown(std::chrono::milliseconds grace = kShutdownGrace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::gateway
