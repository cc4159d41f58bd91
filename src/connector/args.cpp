#include "connector/args.hpp"

#include "connector/ws_connection.hpp"
#include "core/version.hpp"

#include "core/text.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <ostream>

namespace qm::connector {

namespace {

constexpr int kUsageStatus = 2;

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]\n"; }

// What went wrong, the usage line and where to find more.
std::string usage_report(const std::string& program, const std::string& what) {
  return "error: " + what + "\n\n" + usage_line(program) + "\nFor more information, try '--help'.\n";
}

}  // namespace

Expected<Args, int> parse_connector_args(const std::vector<std::string>& argv, std::ostream& out,
                                         std::ostream& err) {
  const std::string program =
      argv.empty() ? std::string("qm_connector") : std::filesystem::path(argv.front()).filename().string();

  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!is_valid_utf8(argv[i])) {
      err << usage_report(program, "invalid UTF-8 was detected in one or more arguments") << std::flush;
      return unexpected(kUsageStatus);
    }
  }

  Args args;
  CLI::App app{"Command-line arguments for the connector", program};
  // The standard flags go after the two options in the help.
  app.set_help_flag();
  app.add_option("--client-id", args.client_id, "Client ID for the connector")
      ->type_name("CLIENT_ID")
      ->capture_default_str();
  app.add_option("--ws-url", args.ws_url, "WebSocket server URL")->type_name("WS_URL")->capture_default_str();
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "qm_connector " + std::string(kGatewayVersion), "Print version");
  app.failure_message(
      [program](const CLI::App*, const CLI::Error& e) { return usage_report(program, e.what()); });

  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // CLI11 takes the arguments in reverse order.
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    const bool success = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    app.exit(e, out, err);
    out.flush();
    err.flush();
    return unexpected(success ? 0 : kUsageStatus);
  }
  // The rest of the URL shows when connecting; a port that is none would
  // connect elsewhere (the resolver takes 76647 as 11111), and a fragment
  // would carry the client id away from the request.
  if (auto checked = check_ws_url(args.ws_url); !checked) {
    err << usage_report(program, "invalid value for --ws-url: " + checked.error()) << std::flush;
    return unexpected(kUsageStatus);
  }
  return args;
}

}  // namespace qm::connector
