// qm_command --data-dir DIR NAME 'JSON'    calls one command
// qm_command --data-dir DIR --lines        calls one command per input line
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
// For tests: --discovery-timeout-ms shortens the discovery deadline.
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log_stderr.hpp"
#include "desktop/commands/command_table.hpp"
#include "gateway/host/gateway_host.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <string>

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
  long long discovery_timeout_ms = 0;
  log::LevelFilter level = log::LevelFilter::Off;
  app.add_option("--data-dir", data_dir, "Application data folder (the database goes to DIR/database/gateway.db)");
  app.add_option("name", name, "The command's name");
  app.add_option("args", args_text, "The JSON argument object");
  app.add_flag("--lines", lines, "Read one call per line of standard input, answer one line each");
  app.add_flag("--list", list, "Print the names of the commands");
  app.add_option("--discovery-timeout-ms", discovery_timeout_ms, "Discovery deadline (tests)");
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

  std::signal(SIGPIPE, SIG_IGN);
  log::log_to_stderr(level);
  gw::GatewaySettings settings;
  if (discovery_timeout_ms > 0) settings.discovery_timeout = std::chrono::milliseconds(discovery_timeout_ms);

  gw::GatewayHost host;
  auto gateway = host.build(data_dir, gw::default_listen_address(), std::move(settings));
  if (!gateway) {
    std::cerr << *gateway.error().text() << '\n';
    return 1;
  }
  auto state = std::make_shared<desktop::AppState>();
  state->gateway = *gateway;
  state->client_files = desktop::clients::default_client_files();

  if (lines) {
    for (std::string line; std::getline(std::cin, line);) {
      auto call = json::parse(line);
      desktop::CommandReply reply = qm::unexpected(std::string("the line is not a call"));
      if (call && call->is_object() && call->contains("name") && (*call)["name"].is_string()) {
        json::Value args = call->contains("args") ? (*call)["args"] : json::Value::object();
        reply = host.block_on(table.call((*call)["name"].get<std::string>(), std::move(args), state));
      }
      std::cout << line_reply(reply) << std::endl;
    }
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
