// One JSON writer per result type of the commands: each writes the `data`
// member of a successful answer.
#pragma once

#include "core/json/writer.hpp"
#include "desktop/commands/update_commands.hpp"
#include "gateway/methods/servers.hpp"
#include "gateway/model/client_records.hpp"
#include "gateway/model/server_form.hpp"
#include "gateway/model/server_record.hpp"

#include <string>
#include <vector>

namespace qm::desktop {

// {"discovered":{...}}
void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered);
// {"clients":[...]}, the records in the order given
void write_clients_response(json::Writer& writer, const std::vector<gateway::ClientRecord>& clients);
// {"templates":[...]}, the templates in the order given
void write_client_templates_response(json::Writer& writer, const std::vector<gateway::ClientTemplate>& templates);

// {"servers":[record, ...]}
void write_servers_response(json::Writer& writer, const gateway::ServerListing& servers);
// The record itself.
void write_server_record(json::Writer& writer, const gateway::ServerRecord& server);
// {"id":"..."}
void write_save_server_response(json::Writer& writer, const gateway::SaveServerResponse& saved);

// {"serverIds":["...", ...]}
void write_server_ids_response(json::Writer& writer, const std::vector<std::string>& server_ids);

// {"templates":[template, ...]}
void write_server_templates_response(json::Writer& writer, const std::vector<gateway::ServerTemplate>& templates);
// The template itself.
void write_server_template(json::Writer& writer, const gateway::ServerTemplate& server_template);

// A bare array of events.
void write_system_events(json::Writer& writer, const std::vector<gateway::SystemEvent>& events);

// {"currentVersion","availableVersion","releaseDate","releaseNotes","hasUpdate"}
void write_update_check_result(json::Writer& writer, const update::UpdateCheckResult& result);

}  // namespace qm::desktop
