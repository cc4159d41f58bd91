// Server-sent events (the event-stream format of the HTML standard), as the
// Streamable HTTP transport reads them: fields "data", "event", "id" and
// "retry", comments, lines ended by CR, LF or CRLF, a leading BOM skipped.
#pragma once

#include "mcp/transport/incoming_message.hpp"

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
  // Set when the event was larger than the parser's bound: `data` is then
  // empty, and this holds the first and last bytes of what its data was.
  std::optional<TextEdges> too_large;
};

class SseParser {
 public:
  // An event (its data and field lines) larger than this is not kept: it is
  // read past and dispatched as `too_large`, and the stream goes on. Memory
  // stays within about this bound whatever the stream holds.
  explicit SseParser(std::size_t max_event_bytes);

  // Feeds the next bytes of the stream; appends every completed event. A
  // block without a "data" field dispatches nothing (its id still counts).
  void feed(std::string_view bytes, std::vector<SseEvent>& out);

  const std::optional<std::string>& last_event_id() const { return last_event_id_; }
  // The reconnection time the server asked for.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);
  void add_data(std::string_view value);
  // The event being read has passed the bound: its data is kept as edges from now on.
  void begin_oversized();
  // The line being read has passed the bound: the rest of it is read past.
  void begin_long_line();

  enum class LongLine { None, Data, Other };

  const std::size_t max_event_bytes_;
  std::string pending_;      // the line being read
  bool after_cr_ = false;    // the last byte was a CR: a following LF belongs to it
  bool at_start_ = true;     // a BOM may still come
  std::size_t event_bytes_ = 0;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  // Once the event being read is larger than the bound, its data goes to
  // `skipped_` instead of `data_`; a line too long to be held is read past,
  // its bytes going to `skipped_` when it is a data line.
  std::optional<TextEdges> skipped_;
  LongLine long_line_ = LongLine::None;
  std::optional<std::string> last_event_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace qm::mcp
