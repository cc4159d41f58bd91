// qm_gateway_runner --data-dir DIR [--init-only]
//
// Builds the gateway object in DIR exactly as the desktop program does (the
// database created or migrated). With --init-only it exits 0 once built;
// otherwise it keeps the gateway until SIGINT or SIGTERM. A construction
// failure is printed to standard error and exits 1.
#include "core/async/runtime.hpp"
#include "gateway/gateway.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Builds the QuillMesh gateway in a data folder"};
  std::string data_dir;
  bool init_only = false;
  app.add_option("--data-dir", data_dir, "Application data folder (the database goes to DIR/database/gateway.db)")
      ->required();
  app.add_flag("--init-only", init_only, "Exit once the gateway is built");
  CLI11_PARSE(app, argc, argv);

  // Blocked before any thread starts, so that every thread inherits it and
  // sigwait below receives the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  namespace gw = qm::gateway;
  qm::async::Runtime runtime(2);
  auto gateway = qm::async::block_on(
      runtime.executor(),
      gw::gateway_new(gw::SocketAddress{boost::asio::ip::make_address_v4("127.0.0.1"), 11111}, data_dir));
  if (!gateway) {
    std::cerr << gateway.error() << '\n';
    return 1;
  }
  if (init_only) return 0;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
