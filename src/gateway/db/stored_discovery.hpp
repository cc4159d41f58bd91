// The stored form of a server's discovery result, in the `discovered` column
// of servers: the text that serialize_discovered_on_server writes, with its
// length in bytes in `discovered_bytes`. A row whose two agree holds that
// form, and the JSON listing of servers hands the text on as it is; any other
// text (written by another program, or stored before the column existed) is
// read and written anew, by the rules of every stored discovery.
#pragma once

#include "core/result.hpp"
#include "gateway/db/sqlite/connection.hpp"
#include "gateway/model/server_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway::db {

// A stored text read as rows are read: the JSON null gives none; faults in
// the JSON reader's wording.
Expected<std::optional<DiscoveredOnServer>, std::string> read_stored_discovery(std::string_view text);

// Whether the text is in the stored form, by the length recorded beside it
// (an INTEGER column; none when it holds anything else).
inline bool in_stored_form(std::string_view text, std::optional<std::int64_t> recorded_bytes) {
  return recorded_bytes && *recorded_bytes >= 0 && static_cast<std::uint64_t>(*recorded_bytes) == text.size();
}

// The step of the migration that added `discovered_bytes`: every stored text
// that reads as a discovery result is rewritten in the stored form with its
// length; texts that do not read (not JSON, not valid UTF-8, not a discovery
// result), the JSON null and NULL stay as they are. The update triggers of
// servers are set aside meanwhile and restored, so that every `updated_at`
// keeps its value. REQUIRES: an open transaction, which a failure leaves to
// the caller to roll back.
sqlite::DbResult<void> store_discovery_in_one_form(sqlite::Connection& connection);

}  // namespace qm::gateway::db
