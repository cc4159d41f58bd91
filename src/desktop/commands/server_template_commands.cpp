// The server template commands: rows of the command table over
// gateway/methods/server_templates.hpp.
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"
#include "gateway/methods/server_templates.hpp"

namespace qm::desktop {

std::vector<CommandRow> server_template_commands() {
  return {
      command("get_server_templates", on_gateway(gateway::get_server_templates), write_server_templates_response),
      command("get_server_template_by_key", on_gateway(gateway::get_server_template_by_key), write_server_template,
              Required<std::string>{"key"}),
  };
}

}  // namespace qm::desktop
