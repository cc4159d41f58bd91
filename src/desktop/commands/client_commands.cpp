// The client commands: detection, the client queries and the bridge entry,
// rows of the command table over the client operations (desktop/clients/).
#include "desktop/clients/client_queries.hpp"
#include "desktop/clients/client_scan.hpp"
#include "desktop/clients/connector_install.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"

namespace qm::desktop {

namespace {

// A client operation as a command's operation: called with the gateway's
// storage and the program's client files, then the arguments.
template <class Operation>
auto on_clients(Operation operation) {
  return [operation](AppState& state, auto... arguments) {
    clients::ClientContext context{state.gateway->db, state.gateway->db, state.client_files};
    return operation(std::move(context), std::move(arguments)...);
  };
}

}  // namespace

std::vector<CommandRow> client_commands() {
  return {
      command("get_client_templates", on_clients(clients::get_client_templates), write_client_templates_response),
      command("get_clients", on_clients(clients::get_clients), write_clients_response),
      command("scan_clients", on_clients(clients::scan_clients), write_clients_response),
      command("install_connector", on_clients(clients::install_connector), NoData{}, Required<std::string>{"id"}),
      command("uninstall_connector", on_clients(clients::uninstall_connector), NoData{},
              Required<std::string>{"id"}),
  };
}

}  // namespace qm::desktop
