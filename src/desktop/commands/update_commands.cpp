// The update commands. This build has no update endpoint, so both answer as
// an updater without endpoints does.
#include "desktop/commands/command_table.hpp"

namespace qm::desktop {

namespace {

async::Task<CommandReply> no_updater(json::Value, std::shared_ptr<AppState>) {
  CommandErrorInfo error{"UPDATER-FAILED", "Failed to get updater: Updater does not have any endpoints set.", std::nullopt};
  co_return write_command_response(CommandResponse<Unit>::failure(std::move(error)));
}

}  // namespace

std::vector<CommandRow> update_commands() {
  return {{"check_for_updates", no_updater}, {"update_app", no_updater}};
}

}  // namespace qm::desktop
