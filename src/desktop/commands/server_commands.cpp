// The server commands: rows of the command table over the gateway's server
// operations (gateway/methods/servers.hpp).
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"
#include "gateway/methods/servers.hpp"
#include "gateway/model/server_form.hpp"

namespace qm::desktop {

// Lets a Required<DiscoverResourcesRequest> argument be read with the gateway's own deserializer.
// A specialization has to be declared before the first use that would instantiate it, so both stay
// above server_commands().
template <>
struct ArgReader<gateway::DiscoverResourcesRequest> {
  static auto read(json::Value value) { return gateway::deserialize_discover_resources_request(std::move(value)); }
};

template <>
struct ArgReader<gateway::SaveServerRequest> {
  static auto read(json::Value value) { return gateway::deserialize_save_server_request(std::move(value)); }
};

namespace {

async::Task<gateway::Result<gateway::DiscoveredOnServer>> discover(AppState& state,
                                                                   gateway::DiscoverResourcesRequest request) {
  // The gateway operation takes the form, not the request around it, hence this adapter. It is a
  // plain function returning the gateway's task, not a coroutine, so `request` does not last until
  // the task ends and its form is moved into the call.
  return gateway::discover_server_resources(*state.gateway, std::move(request.form));
}

}  // namespace

std::vector<CommandRow> server_commands() {
  using gateway::DiscoverResourcesRequest;
  using gateway::SaveServerRequest;
  // Building a vector from a braced list copies the rows, so CommandRow must stay copyable.
  return {
      command("get_servers", on_gateway(gateway::get_servers), write_servers_response),
      command("get_server", on_gateway(gateway::get_server), write_server_record, Required<std::string>{"id"}),
      command("save_server", on_gateway(gateway::save_server), write_save_server_response,
              Required<SaveServerRequest>{"request"}),
      command("remove_server", on_gateway(gateway::remove_server), NoData{}, Required<std::string>{"id"}),
      command("discover_resources", discover, write_discovered_response,
              Required<DiscoverResourcesRequest>{"request"}),
  };
}

}  // namespace qm::desktop
