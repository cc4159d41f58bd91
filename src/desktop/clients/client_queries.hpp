// The two client queries: the stored client templates of this operating
// system, and the stored clients, each list in the storage's order.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/clients/client_files.hpp"

#include <vector>

namespace qm::desktop::clients {

// The templates whose `os` is context.files.platform->os_name() ("linux" here).
async::Task<gateway::Result<std::vector<gateway::ClientTemplate>>> get_client_templates(ClientContext context);

async::Task<gateway::Result<std::vector<gateway::ClientRecord>>> get_clients(ClientContext context);

}  // namespace qm::desktop::clients
