// Server-sent events (the event-stream format of the HTML standard), as the
// Streamable HTTP transport reads them: fields "data", "event", "id" and
// "retry", comments, lines ended by CR, LF or CRLF, a leading BOM skipped.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" when absent
  std::string data;              // "data" lines joined by LF
  std::optional<std::string> id; // the last event id in force when it was dispatched
};

class SseParser {
 public:
  // An event (its data and field lines) larger than this is an error.
  explicit SseParser(std::size_t max_event_bytes);

  // Feeds the next bytes of the stream; appends every completed event. A
  // block without a "data" field dispatches nothing (its id still counts).
  Expected<void, std::string> feed(std::string_view bytes, std::vector<SseEvent>& out);

  const std::optional<std::string>& last_event_id() const { return last_event_id_; }
  // The reconnection time the server asked for.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  Expected<void, std::string> line(std::string_view text, std::vector<SseEvent>& out);

  std::size_t max_event_bytes_;
  std::string pending_;      // the line being read
  bool after_cr_ = false;    // the last byte was a CR: a following LF belongs to it
  bool at_start_ = true;     // a BOM may still come
  std::size_t event_bytes_ = 0;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> last_event_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace qm::mcp
