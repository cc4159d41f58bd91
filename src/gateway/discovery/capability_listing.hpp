// Everything a connected upstream server offers, as one record: each list
// complete (every page), listed only when the server declared it.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/model/server_record.hpp"
#include "gateway/proxy/upstream_server.hpp"

namespace qm::gateway {

// Tools, prompts, resources and resource templates, one kind after another,
// and a copy of the declared capabilities. Templates are listed exactly when
// "resources" is declared. The first failure ends the listing with that
// failure ("Failed to retrieve prompts: ...", ...); "Client is not
// connected" before anything is sent. `server` must outlive the call.
async::Task<Result<DiscoveredOnServer>> list_server_capabilities(const UpstreamServer& server);

}  // namespace qm::gateway
