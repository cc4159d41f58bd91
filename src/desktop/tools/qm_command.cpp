// qm_command --data-dir DIR NAME 'JSON' [--log-level LEVEL]
//
// Calls the desktop command NAME with the JSON argument object, through the
// command layer's argument rules, against the gateway built in DIR (the
// database created or migrated; no server is started). Prints the answer's
// JSON text and exits 0, or prints "rejected: <text>" and exits 3 when the
// call is rejected. A gateway that cannot be built, or an argument text that
// is not JSON, is reported on standard error with exit status 1.
//
// For tests: QM_TEST_DISCOVERY_TIMEOUT_MS shortens the discovery deadline.
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "core/log_stderr.hpp"
#include "desktop/commands/dispatch.hpp"
#include "gateway/gateway.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address_v4.hpp>


#include <csignal>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  namespace log = qm::log;
  CLI::App app{"Calls a QuillMesh desktop command by name"};
  std::string data_dir;
  std::string name;
  std::string args_text;
  log::LevelFilter level = log::LevelFilter::Off;
  app.add_option("--data-dir", data_dir, "Application data folder (the database goes to DIR/database/gateway.db)")
      ->required();
  app.add_option("name", name, "The command's name")->required();
  app.add_option("args", args_text, "The JSON argument object")->required();
  app.add_option("--log-level", level, "Log records printed to standard error: off, error, warn, info, debug, trace")
      ->transform(CLI::CheckedTransformer(log::level_filter_names(), CLI::ignore_case));
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGPIPE, SIG_IGN);
  log::log_to_stderr(level);
  auto args = qm::json::parse(args_text);
  if (!args) {
    std::cerr << "The arguments are not JSON: " << args.error().to_string() << '\n';
    return 1;
  }

  namespace gw = qm::gateway;
  qm::async::Runtime runtime(2);
  auto gateway = qm::async::block_on(
      runtime.executor(),
      gw::gateway_new(gw::SocketAddress{boost::asio::ip::make_address_v4("127.0.0.1"), 11111}, data_dir));
  if (!gateway) {
    std::cerr << gateway.error() << '\n';
    return 1;
  }
  auto state = std::make_shared<qm::desktop::AppState>();
  state->gateway = *gateway;
  if (const char* timeout = std::getenv("QM_TEST_DISCOVERY_TIMEOUT_MS")) {
    state->discovery_timeout = std::chrono::milliseconds(std::strtoll(timeout, nullptr, 10));
  }

  auto answer =
      qm::async::block_on(runtime.executor(), qm::desktop::call_command(name, std::move(*args), std::move(state)));
  gateway->reset();
  if (!answer) {
    std::cout << "rejected: " << answer.error() << std::endl;
    return 3;
  }
  std::cout << *answer << std::endl;
  return 0;
}
