// One JSON writer per result type of the commands: each writes the `data`
// member of a successful answer.
#pragma once

#include "core/json/writer.hpp"
#include "gateway/model/server_record.hpp"

namespace qm::desktop {

// {"discovered":{...}}
void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered);

}  // namespace qm::desktop
