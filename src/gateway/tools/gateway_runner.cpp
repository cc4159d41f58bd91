// qm_gateway_runner --data-dir DIR [--port N] [--log-level LEVEL] [--init-only]
// qm_gateway_runner --print-data-dir
//
// Builds the gateway object in DIR exactly as the desktop program does (the
// database created or migrated). With --init-only it exits 0 once built;
// otherwise it serves the local HTTP and WebSocket server on 127.0.0.1:N
// (11111 by default) until SIGINT or SIGTERM, then ends every bridge
// connection (their proxies and upstream servers with them), prints one line
// "Stopped within the grace" (or "Stopped hard after the grace", when
// something had not ended within the shutdown's grace, or the stop took
// longer than that grace by the monotonic clock from the signal's taking,
// the runner frozen or starved meanwhile; a warning says which) to standard
// output and exits 0. A runner that was stopped (SIGSTOP, SIGTSTP) while
// its stop's signal waited cannot tell how much of the grace went by then:
// it takes the grace as spent, says so and stops hard at once. A
// construction failure is printed to standard error and exits 1; a port that
// cannot be bound is logged, and the program lives on without the server, as
// the desktop program does. Once the server listens, its address
// ("127.0.0.1:PORT", the port the system chose for --port 0) is printed as
// one line "Listening on ADDRESS" to standard output. Log records at LEVEL or
// above (default "warn"; "off" prints none) go to standard error.
//
// --print-data-dir prints the data folder of the desktop program (nothing is
// created) as one line and exits 0, or exits 1 when the user has no home
// folder: scripts take the folder from here rather than repeat the rule.
#include "core/log.hpp"
#include "core/log_stderr.hpp"
#include "core/log_targets.hpp"
#include "gateway/host/app_paths.hpp"
#include "gateway/host/gateway_host.hpp"

#include <CLI/CLI.hpp>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <iostream>

#define QM_LOG_MODULE_PATH "qm_gateway_runner"

int main(int argc, char** argv) {
  namespace log = qm::log;
  namespace gw = qm::gateway;
  CLI::App app{"Builds the QuillMesh gateway in a data folder and serves its local server"};
  std::string data_dir;
  bool init_only = false;
  bool print_data_dir = false;
  std::uint16_t port = gw::default_listen_address().port;
  log::LevelFilter level = log::LevelFilter::Warn;
  auto* data_dir_option =
      app.add_option("--data-dir", data_dir, "Application data folder (the database goes to DIR/database/gateway.db)");
  app.add_option("--port", port, "Port of the local server on 127.0.0.1")->capture_default_str();
  app.add_option("--log-level", level, "Log records printed to standard error: off, error, warn, info, debug, trace")
      ->transform(CLI::CheckedTransformer(log::level_filter_names(), CLI::ignore_case));
  app.add_flag("--init-only", init_only, "Exit once the gateway is built");
  app.add_flag("--print-data-dir", print_data_dir, "Print the desktop program's data folder and exit")
      ->excludes(data_dir_option);
  CLI11_PARSE(app, argc, argv);
  if (print_data_dir) {
    const auto folder = gw::app_data_dir();
    if (!folder) {
      std::cerr << "No home folder: the data folder is unknown\n";
      return 1;
    }
    std::cout << folder->string() << '\n';
    return 0;
  }
  if (data_dir_option->count() == 0) return app.exit(CLI::RequiredError(data_dir_option->get_name()));

  std::signal(SIGPIPE, SIG_IGN);
  log::log_to_stderr(level);

  // Blocked before any thread starts, so that every thread inherits it and
  // sigwait below receives the signal. SIGCONT too (it continues a stopped
  // process all the same): one still pending beside the stop's signal says
  // that this process was stopped while that signal waited.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  gw::GatewayHost host;
  auto listen = gw::default_listen_address();
  listen.port = port;
  // Only the host holds the gateway, so that it goes with the host's runtime.
  if (auto built = host.build(data_dir, listen); !built) {
    std::cerr << *built.error().text() << '\n';
    return 1;
  }
  if (init_only) return 0;
  host.serve([](std::string address) { std::cout << "Listening on " << address << std::endl; });

  int received = 0;
  do {
    sigwait(&stop_signals, &received);
  } while (received == SIGCONT);  // a stop and continue of its own, while it served
  // The grace is counted from the signal. Taken at once, it is as good as
  // the signal's own moment; but a process stopped meanwhile cannot tell how
  // long the signal waited, nor vouch that any of the grace is left.
  auto grace = gw::kShutdownGrace;
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1) {
    QM_WARN(qm::log_target::kRuntime,
            "This process was stopped while its stop's signal waited: the shutdown's grace of {} ms is taken as spent",
            grace.count());
    grace = std::chrono::milliseconds(0);
  }
  const auto report = host.shutdown(grace);
  std::cout << (report.within_grace ? "Stopped within the grace" : "Stopped hard after the grace") << std::endl;
  return 0;
}
