// The commands that remove and rename client records: rows of the command
// table over gateway/methods/clients.hpp.
#include "desktop/commands/command_table.hpp"
#include "gateway/methods/clients.hpp"

namespace qm::desktop {

template <>
struct ArgReader<gateway::ClientFormData> {
  static auto read(const json::Value& value) { return gateway::deserialize_client_form_data(value); }
};

std::vector<CommandRow> client_edit_commands() {
  using gateway::ClientFormData;
  return {
      command("remove_client", on_gateway(gateway::remove_client), NoData{}, Required<std::string>{"id"}),
      // "id" is read before "form": with both unreadable the rejection names "id".
      command("update_client", on_gateway(gateway::update_client), NoData{}, Required<std::string>{"id"},
              Required<ClientFormData>{"form"}),
  };
}

}  // namespace qm::desktop
