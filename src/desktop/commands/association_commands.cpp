// The client-server association commands: rows of the command table over
// gateway/methods/associations.hpp.
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"
#include "gateway/methods/associations.hpp"

namespace qm::desktop {

// Has to stand before association_commands: Required<SetClientServerIdsRequest> makes
// take_argument use this reader, and the general ArgReader is declared without a body.
template <>
struct ArgReader<gateway::SetClientServerIdsRequest> {
  static auto read(const json::Value& value) { return gateway::deserialize_set_client_server_ids_request(value); }
};

std::vector<CommandRow> association_commands() {
  using gateway::SetClientServerIdsRequest;
  // The first row writes its result as data; the second has nothing to return, so NoData goes with
  // its void result.
  return {
      command("get_client_server_ids", on_gateway(gateway::get_client_server_ids), write_server_ids_response,
              Required<std::string>{"id"}),
      command("set_client_server_ids", on_gateway(gateway::set_client_server_ids), NoData{},
              Required<SetClientServerIdsRequest>{"request"}),
  };
}

}  // namespace qm::desktop
