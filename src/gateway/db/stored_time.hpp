// The times the storage writes: milliseconds since the Unix epoch, as real
// numbers.
#pragma once

namespace qm::gateway::db {

// The current UTC time in whole milliseconds since the Unix epoch.
double now_millis();

}  // namespace qm::gateway::db
