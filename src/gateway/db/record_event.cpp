#include "gateway/db/record_event.hpp"

#include "core/json/writer.hpp"

namespace qm::gateway {

async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, std::string payload) {
  auto recorded = co_await events->insert_event(EventSource::Gateway, std::move(event_type), std::move(payload));
  (void)recorded;  // logged by the storage when it fails
}

async::Task<void> record_event(std::shared_ptr<EventRepository> events, std::string event_type, json::Value payload) {
  // The compact writer orders every object's members by key bytes.
  std::string text = json::to_compact(payload);
  co_await record_event(std::move(events), std::move(event_type), std::move(text));
}

}  // namespace qm::gateway
