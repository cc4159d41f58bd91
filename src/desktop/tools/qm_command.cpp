// qm_command --data-dir DIR NAME 'JSON'    calls one command
// qm_command --data-dir DIR --lines        calls one command per input line
// qm_command --data-dir DIR --lines --serve-port N
//                                          the same, while serving the local server
// qm_command --list                        prints the command names
//
// Calls the desktop program's commands through its command table, against
// the gateway built in DIR as the program builds it (the database created or
// migrated; no server is started). One call prints the answer's JSON text
// and exits 0, or prints "rejected: <text>" and exits 3. With --lines, each
// line of standard input is one call {"name":NAME,"args":JSON} and gets one
// line back, {"ok":<answer>} or {"err":"<rejection>"}, until the input ends.
// A gateway that cannot be built, or arguments that are not JSON, are
// reported on standard error with exit status 1.
//
// With --serve-port, the gateway also serves its local server on
// 127.0.0.1:N (0: the port the system picks) while the lines are read, as
// the desktop program does while its page calls: bridges connect to it and
// see what the calls change. The first line of standard output is then
// "Listening on ADDRESS" (or "Not listening" when the server did not start);
// the end of the input shuts the gateway down as qm_gateway_runner's signal
// does.
//
// For tests: --discovery-timeout-ms shortens the discovery deadline, and the
// --update-* options point the update commands at a test release host: the
// manifest addresses (--update-endpoint, repeatable, tried in order), the key
// that signs its packages (--update-pubkey, base64 of a minisign public-key
// file), a CA file trusted besides the system's (--update-ca-file) and the
// folder whose programs an install would replace (--update-install-dir;
// otherwise the folder of qm_command itself). Without --update-endpoint the
// update commands use the build's settings.
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log_stderr.hpp"
#include "desktop/clients/edit_leftovers.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/update/settings.hpp"
#include "gateway/host/gateway_host.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace desktop = qm::desktop;
namespace json = qm::json;

// One line of the --lines protocol.
std::string line_reply(const desktop::CommandReply& reply) {
  json::Value out = json::Value::object();
  if (!reply) {
    out["err"] = reply.error();
    return json::to_compact(out);
  }
  std::string text = R"({"ok":)";
  text += *reply;
  text += '}';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = qm::log;
  namespace gw = qm::gateway;
  CLI::App app{"Calls a QuillMesh desktop command by name"};
  std::string data_dir;
  std::string name;
  std::string args_text;
  bool lines = false;
  bool list = false;
  std::optional<std::uint16_t> serve_port;
  long long discovery_timeout_ms = 0;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::string update_ca_file;
  std::string update_install_dir;
  log::LevelFilter level = log::LevelFilter::Off;
  app.add_option("--data-dir", data_dir, "Application data folder (the database goes to DIR/database/gateway.db)");
  app.add_option("name", name, "The command's name");
  app.add_option("args", args_text, "The JSON argument object");
  app.add_flag("--lines", lines, "Read one call per line of standard input, answer one line each");
  app.add_flag("--list", list, "Print the names of the commands");
  app.add_option("--serve-port", serve_port, "With --lines: serve the local server on 127.0.0.1:N meanwhile");
  app.add_option("--discovery-timeout-ms", discovery_timeout_ms, "Discovery deadline (tests)");
  app.add_option("--update-endpoint", update_endpoints, "Release manifest address, repeatable (tests)");
  app.add_option("--update-pubkey", update_pubkey, "Base64 of the minisign public-key file releases are signed with (tests)");
  app.add_option("--update-ca-file", update_ca_file, "PEM certificates trusted besides the system's (tests)")
      ->check(CLI::ExistingFile);
  app.add_option("--update-install-dir", update_install_dir, "Folder of the programs an update replaces (tests)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--log-level", level, "Log records printed to standard error: off, error, warn, info, debug, trace")
      ->transform(CLI::CheckedTransformer(log::level_filter_names(), CLI::ignore_case));
  CLI11_PARSE(app, argc, argv);

  const auto& table = desktop::CommandTable::application();
  if (list) {
    for (const auto& row : table.rows()) std::cout << row.name << '\n';
    return 0;
  }
  if (data_dir.empty() || (!lines && name.empty())) {
    std::cerr << "--data-dir and a command name (or --lines) are required\n";
    return 2;
  }
  if (serve_port && !lines) {
    std::cerr << "--serve-port needs --lines\n";
    return 2;
  }
  if (update_endpoints.empty() && (!update_pubkey.empty() || !update_ca_file.empty() || !update_install_dir.empty())) {
    std::cerr << "the --update-* options need --update-endpoint\n";
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  log::log_to_stderr(level);
  gw::GatewaySettings settings;
  if (discovery_timeout_ms > 0) settings.discovery_timeout = std::chrono::milliseconds(discovery_timeout_ms);

  gw::GatewayHost host;
  auto listen = gw::default_listen_address();
  if (serve_port) listen.port = *serve_port;
  auto gateway = host.build(data_dir, listen, std::move(settings));
  if (!gateway) {
    std::cerr << *gateway.error().text() << '\n';
    return 1;
  }
  desktop::AppState state;
  state.gateway = *gateway;
  state.client_files = desktop::clients::default_client_files(data_dir);
  // As the program starts: what killed edits left beside the clients' files goes.
  host.spawn(desktop::clients::clear_edit_leftovers({state.gateway->db, state.gateway->db, state.client_files}),
             "client file leftovers");
  if (!update_endpoints.empty()) {
    auto& updater = state.updater_settings;
    updater.endpoints = std::move(update_endpoints);
    updater.pubkey = std::move(update_pubkey);
    if (!update_ca_file.empty()) updater.extra_ca_file = std::move(update_ca_file);
    if (!update_install_dir.empty()) {
      updater.executable = std::filesystem::path(update_install_dir) / std::string(desktop::update::kDesktopProgram);
    }
  }

  if (lines) {
    if (serve_port) {
      // The address is printed before any answer: the I/O thread hands it over.
      auto listening = std::make_shared<std::promise<std::string>>();
      auto address = listening->get_future();
      host.serve([listening](std::string bound) { listening->set_value(std::move(bound)); });
      if (address.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        std::cout << "Listening on " << address.get() << std::endl;
      } else {
        std::cout << "Not listening" << std::endl;
      }
    }
    for (std::string line; std::getline(std::cin, line);) {
      auto call = json::parse(line);
      desktop::CommandReply reply = qm::unexpected(std::string("the line is not a call"));
      if (call && call->is_object() && call->contains("name") && (*call)["name"].is_string()) {
        json::Value args = call->contains("args") ? (*call)["args"] : json::Value::object();
        reply = host.block_on(table.call((*call)["name"].get<std::string>(), std::move(args), state));
      }
      std::cout << line_reply(reply) << std::endl;
    }
    host.shutdown();
    return 0;
  }

  auto args = json::parse(args_text);
  if (!args) {
    std::cerr << "The arguments are not JSON: " << args.error().to_string() << '\n';
    return 1;
  }
  auto answer = host.block_on(table.call(name, std::move(*args), state));
  if (!answer) {
    std::cout << "rejected: " << answer.error() << std::endl;
    return 3;
  }
  std::cout << *answer << std::endl;
  return 0;
}
