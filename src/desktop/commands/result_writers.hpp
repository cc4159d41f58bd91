// One JSON writer per result type of the commands: each writes the `data`
// member of a successful answer.
#pragma once

#include "core/json/writer.hpp"
#include "gateway/model/client_records.hpp"
#include "gateway/model/server_record.hpp"

#include <vector>

namespace qm::desktop {

// {"discovered":{...}}
void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered);
// {"clients":[...]}, the records in the order given
void write_clients_response(json::Writer& writer, const std::vector<gateway::ClientRecord>& clients);
// {"templates":[...]}, the templates in the order given
void write_client_templates_response(json::Writer& writer, const std::vector<gateway::ClientTemplate>& templates);

}  // namespace qm::desktop
