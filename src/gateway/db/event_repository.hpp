// EventRepository: the append-only event log of the storage
// (gateway/db/storage.hpp, whose calling contract every operation here
// keeps). Failures of both operations are also logged ("system:db:event"),
// so that a caller that drops one still leaves a trace.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/model/client_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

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
