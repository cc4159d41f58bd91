// The statements of the event log's page query, as the event repository runs
// them; tools show their query plans from here.
#pragma once

#include <string_view>

namespace qm::gateway::db {

// Parameters: the limit.
inline constexpr std::string_view kEventPageQuery =
    "SELECT id, source, event_type, payload FROM system_events ORDER BY id DESC LIMIT ?";
// Parameters: the cursor, then the limit.
inline constexpr std::string_view kEventPageBeforeQuery =
    "SELECT id, source, event_type, payload FROM system_events WHERE id < ? ORDER BY id DESC LIMIT ?";

}  // namespace qm::gateway::db
