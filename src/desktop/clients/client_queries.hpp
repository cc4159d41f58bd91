// The two client queries: the stored client templates of this operating
// system, and the stored clients, each list in the storage's order.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/clients/client_files.hpp"
#include "gateway/db/client_repository.hpp"

#include <memory>
#include <vector>

namespace qm::desktop::clients {

// The templates whose `os` is files.platform->os_name() ("linux" here).
async::Task<gateway::Result<std::vector<gateway::ClientTemplate>>> get_client_templates(
    std::shared_ptr<gateway::ClientRepository> clients, ClientFiles files);

async::Task<gateway::Result<std::vector<gateway::ClientRecord>>> get_clients(
    std::shared_ptr<gateway::ClientRepository> clients);

}  // namespace qm::desktop::clients
