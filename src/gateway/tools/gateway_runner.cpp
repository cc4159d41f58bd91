// qm_gateway_runner --data-dir DIR [--port N] [--log-level LEVEL] [--init-only]
//
// Builds the gateway object in DIR exactly as the desktop program does (the
// database created or migrated). With --init-only it exits 0 once built;
// otherwise it serves the local HTTP and WebSocket server on 127.0.0.1:N
// (11111 by default) until SIGINT or SIGTERM, then ends every bridge
// connection (their proxies and upstream servers with them) and exits 0. A
// construction failure is printed to standard error and exits 1; a port that
// cannot be bound is logged, and the program lives on without the server, as
// the desktop program does. Log records at LEVEL or above (default "warn";
// "off" prints none) go to standard error.
#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "core/log_stderr.hpp"
#include "gateway/gateway.hpp"
#include "gateway/api/local_server_task.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>

int main(int argc, char** argv) {
  namespace log = qm::log;
  CLI::App app{"Builds the QuillMesh gateway in a data folder and serves its local server"};
  std::string data_dir;
  bool init_only = false;
  std::uint16_t port = 11111;
  log::LevelFilter level = log::LevelFilter::Warn;
  app.add_option("--data-dir", data_dir, "Application data folder (the database goes to DIR/database/gateway.db)")
      ->required();
  app.add_option("--port", port, "Port of the local server on 127.0.0.1")->capture_default_str();
  app.add_option("--log-level", level, "Log records printed to standard error: off, error, warn, info, debug, trace")
      ->transform(CLI::CheckedTransformer(log::level_filter_names(), CLI::ignore_case));
  app.add_flag("--init-only", init_only, "Exit once the gateway is built");
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGPIPE, SIG_IGN);
  log::log_to_stderr(level);

  // Blocked before any thread starts, so that every thread inherits it and
  // sigwait below receives the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  namespace gw = qm::gateway;
  // One I/O thread: every hand-over between the session, the proxy and the
  // upstream transport then runs inline instead of waking a second thread,
  // which costs a tools/call about 120 µs at the median (make bench); SQLite
  // work has threads of its own. The thread polls on for a millisecond after
  // each handler, so that the server's reply and the bridge's next message
  // find it awake (about 230 µs off a call's median by itself, 350 µs with
  // the bridge doing the same); an idle gateway still sleeps.
  qm::async::Runtime runtime(1, qm::async::Runtime::kRelaySpin);
  auto gateway = qm::async::block_on(
      runtime.executor(),
      gw::gateway_new(gw::SocketAddress{boost::asio::ip::make_address_v4("127.0.0.1"), port}, data_dir));
  if (!gateway) {
    std::cerr << gateway.error() << '\n';
    return 1;
  }
  if (init_only) return 0;

  qm::async::TaskHandle server = qm::async::spawn(runtime.executor(), gw::run_local_server(*gateway), "local server");

  int received = 0;
  sigwait(&stop_signals, &received);
  qm::async::block_on(runtime.executor(), [](qm::async::TaskHandle task) -> qm::async::Task<void> {
    task.abort();
    co_await task.join();
  }(std::move(server)));
  gateway->reset();
  return 0;
}
