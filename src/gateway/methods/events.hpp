// The system events that the operations record, and the event query.
//
// An operation records its events after its change, through a storage call
// of their own that it awaits and whose outcome it ignores: a failed
// recording changes nothing in what the operation does or answers (the
// storage logs the failure itself). The source is always Gateway.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/gateway.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

// A payload of plain text.
async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, std::string payload);
// A payload object, written compactly with its members in ascending byte
// order of their keys.
async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, json::Value payload);

// One page of the event log, newest first: at most `limit` events (50 when
// absent, none for 0, all for a negative one) whose ids sort below
// `before_id` byte by byte (all when absent). Passed to the storage as given.
async::Task<Result<std::vector<SystemEvent>>> get_system_events(std::shared_ptr<QuillMeshGateway> gateway,
                                                                std::optional<std::int64_t> limit,
                                                                std::optional<std::string> before_id);

}  // namespace qm::gateway
