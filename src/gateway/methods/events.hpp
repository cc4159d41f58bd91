// The event query. The events an operation records go through
// record_event (gateway/db/record_event.hpp).
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/record_event.hpp"
#include "gateway/gateway.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

// One page of the event log, newest first: at most `limit` events (50 when
// absent, none for 0, all for a negative one) whose ids sort below
// `before_id` byte by byte (all when absent). Passed to the storage as given.
async::Task<Result<std::vector<SystemEvent>>> get_system_events(const QuillMeshGateway& gateway,
                                                                std::optional<std::int64_t> limit,
                                                                std::optional<std::string> before_id);

}  // namespace qm::gateway
