// The system event query: a row of the command table over
// gateway/methods/events.hpp.
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"
#include "gateway/methods/events.hpp"

namespace qm::desktop {

std::vector<CommandRow> event_commands() {
  // "limit" is read before "beforeId": with both unreadable the rejection names "limit".
  return {command("get_system_events", on_gateway(gateway::get_system_events), write_system_events,
                  Optional<std::int64_t>{"limit"}, Optional<std::string>{"beforeId"})};
}

}  // namespace qm::desktop
