// What every command gets as its state: the gateway, and the program's
// handles that some commands need besides it. Built once by the program's
// start-up, which owns it; every call takes it by reference and ends first.
#pragma once

#include "desktop/clients/client_files.hpp"
#include "desktop/commands/update_commands.hpp"
#include "desktop/update/settings.hpp"
#include "gateway/gateway.hpp"

#include <memory>

namespace qm::desktop {

struct AppState {
  // The host's (not ours): it ends every command before it releases the gateway.
  gateway::QuillMeshGateway* gateway = nullptr;
  // The update commands': where to look, what to trust, and how the program
  // restarts after an installed update (null: it cannot).
  update::UpdaterSettings updater_settings = update::built_in_updater_settings();
  std::shared_ptr<update::RestartHost> restart;
  // The client commands' platform provider, file and scan locks, and file
  // threads; start-up sets clients::default_client_files(), tests their own.
  clients::ClientFiles client_files;
};

}  // namespace qm::desktop
