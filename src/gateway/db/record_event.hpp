// Recording a system event after a change.
//
// An operation records its events after its change, through a storage call
// of their own that it awaits and whose outcome it ignores, or hands the
// storage call of its change the event to record right after it
// (EventAfter, event_repository.hpp): either way a failed recording changes
// nothing in what the operation does or answers (the storage logs the
// failure itself). The source is always Gateway.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "gateway/db/event_repository.hpp"

#include <memory>
#include <string>

namespace qm::gateway {

// A payload of plain text.
async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, std::string payload);
// A payload object, written compactly with its members in ascending byte
// order of their keys.
async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, json::Value payload);

// The event of a change with a payload object, written as record_event
// writes it, for a storage call that records it after its change.
NewEvent gateway_event(std::string event_type, const json::Value& payload);

}  // namespace qm::gateway
