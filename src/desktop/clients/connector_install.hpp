// Attaching a detected client application to the gateway and detaching it:
// the bridge entry in its configuration file, its status and the events.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/clients/client_files.hpp"

#include <string>

namespace qm::desktop::clients {

// 1. get_client(id); its failure is logged and answered as it is (nothing
//    else happens).
// 2. Under the lock of the client's configuration path (in the process and
//    across processes), held to the end so that the status always tells what
//    the file holds: the edit (client_config::install_client_connector /
//    uninstall_client_connector) on the file pool. A lock that cannot be
//    taken fails as the edit would.
// 3. After a successful edit: rename_client(id, its name), then the status
//    "Configured" (install) or "Detected" (uninstall), then the event
//    "client.connector.installed" / "client.connector.uninstalled" with
//    {"id","name"}. A failure of either update is logged and answered; the
//    edit stays.
// 4. After a failed edit E (a Configuration error): the status "Error" (its
//    failure only logged; not set when E is a busy file, try_again, which
//    the edit left as it was), the event "client.connector.install.failed" /
//    "client.connector.uninstall.failed" with {"error": E's display text,
//    "id", "name"}, and ConnectorOperation "Failed to install connector: {E}"
//    ("Failed to uninstall connector: {E}").
// No text quotes the file: other servers' `env` values in it are secrets.
async::Task<gateway::Result<void>> install_connector(ClientContext context, std::string id);
async::Task<gateway::Result<void>> uninstall_connector(ClientContext context, std::string id);

}  // namespace qm::desktop::clients
