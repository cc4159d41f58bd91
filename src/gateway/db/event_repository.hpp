// EventRepository: the append-only event log of the storage
// (gateway/db/storage.hpp, whose calling contract every operation here
// keeps). Failures of both operations are also logged ("system:db:event"),
// so that a caller that drops one still leaves a trace.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/model/client_records.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

// An event of the gateway (source Gateway) for the storage to record after a
// change, on the same trip to the storage as the change and in a commit of
// its own: one trip wakes the storage's thread once, where a change and then
// a recording of its own take two.
struct NewEvent {
  std::string event_type;
  std::optional<std::string> payload;
};

// Makes the event of a change from the change's outcome, or none to record
// nothing. It runs on the storage's threads once the change has committed or
// failed, so it owns what it uses (capture by value). A change whose outcome
// never comes (no connection could be had) still records the event of its
// failure, through a recording of its own.
template <class T>
using EventAfter = std::function<std::optional<NewEvent>(const Result<T>& outcome)>;

class EventRepository {
 public:
  virtual ~EventRepository() = default;

  // Newest first; `limit` absent means 50, a negative one no limit; the next
  // page starts below `before_id`.
  virtual async::Task<Result<std::vector<SystemEvent>>> list_events(std::optional<std::int64_t> limit,
                                                                    std::optional<std::string> before_id) = 0;
  // Records an event under a new time-ordered id.
  virtual async::Task<Result<void>> insert_event(EventSource source, std::string event_type,
                                                 std::optional<std::string> payload) = 0;
};

}  // namespace qm::gateway
