// The statements of the storage's reading commands (the event pages aside:
// event_queries.hpp), as their repositories run them; the storage benchmark
// runs the same statements bare, as the floor its goals are judged by.
#pragma once

#include <string_view>

namespace qm::gateway::db {

// Every server, with the length recorded beside each stored discovery
// (stored_discovery.hpp): the listing the page shows.
inline constexpr std::string_view kListServersToHandOn =
    "SELECT id, name, transport, created_at, updated_at, command, env, url, description, discovered, template_key, "
    "discovered_bytes FROM servers";
// Parameters: the server's id.
inline constexpr std::string_view kGetServer =
    "SELECT id, name, transport, created_at, updated_at, command, env, url, description, discovered, template_key "
    "FROM servers WHERE id = ?";
inline constexpr std::string_view kListTemplates =
    "SELECT key, name, description, transport, command, env, url FROM server_templates ORDER BY name";
// Parameters: the template's key.
inline constexpr std::string_view kGetTemplate =
    "SELECT key, name, description, transport, command, env, url FROM server_templates WHERE key = ?";
// Parameters: the client's id.
inline constexpr std::string_view kServerIdsForClient = "SELECT server_id FROM client_servers WHERE client_id = ?";

}  // namespace qm::gateway::db
