// The client commands: detection, the client queries and the bridge entry,
// rows of the command table over the client operations (desktop/clients/).
#include "desktop/clients/client_queries.hpp"
#include "desktop/clients/client_scan.hpp"
#include "desktop/clients/connector_install.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"

namespace qm::desktop {

namespace {

using gateway::ClientRecord;
using gateway::ClientTemplate;
using gateway::Result;

async::Task<Result<std::vector<ClientTemplate>>> get_client_templates(std::shared_ptr<AppState> state) {
  return clients::get_client_templates(state->gateway->db, state->client_files);
}

async::Task<Result<std::vector<ClientRecord>>> get_clients(std::shared_ptr<AppState> state) {
  return clients::get_clients(state->gateway->db);
}

async::Task<Result<std::vector<ClientRecord>>> scan_clients(std::shared_ptr<AppState> state) {
  return clients::scan_clients(state->gateway->db, state->client_files);
}

async::Task<Result<void>> install_connector(std::shared_ptr<AppState> state, std::string id) {
  return clients::install_connector(state->gateway->db, state->gateway->db, state->client_files, std::move(id));
}

async::Task<Result<void>> uninstall_connector(std::shared_ptr<AppState> state, std::string id) {
  return clients::uninstall_connector(state->gateway->db, state->gateway->db, state->client_files, std::move(id));
}

}  // namespace

std::vector<CommandRow> client_commands() {
  std::vector<CommandRow> rows;
  rows.push_back({"get_client_templates",
                  typed_command("get_client_templates", get_client_templates, write_client_templates_response)});
  rows.push_back({"get_clients", typed_command("get_clients", get_clients, write_clients_response)});
  rows.push_back({"scan_clients", typed_command("scan_clients", scan_clients, write_clients_response)});
  rows.push_back({"install_connector",
                  typed_command("install_connector", install_connector, NoData{}, Required<std::string>{"id"})});
  rows.push_back({"uninstall_connector",
                  typed_command("uninstall_connector", uninstall_connector, NoData{}, Required<std::string>{"id"})});
  return rows;
}

}  // namespace qm::desktop
