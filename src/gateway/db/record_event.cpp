#include "gateway/db/record_event.hpp"

#include "core/json/writer.hpp"

namespace qm::gateway {

async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, std::string payload) {
  auto recorded = co_await events->insert_event(EventSource::Gateway, std::move(event_type), std::move(payload));
  (void)recorded;  // logged by the storage when it fails
}

async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, json::Value payload) {
  auto event = gateway_event(std::move(event_type), payload);
  co_await record_event(std::move(events), std::move(event.event_type), std::move(*event.payload));
}

NewEvent gateway_event(std::string event_type, const json::Value& payload) {
  // The compact writer orders every object's members by key bytes.
  return NewEvent{std::move(event_type), json::to_compact(payload)};
}

}  // namespace qm::gateway
