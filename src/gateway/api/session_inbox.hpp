// The read-ahead of one bridge connection: the messages read from its socket
// that wait behind the one being handled. It does no I/O and takes no lock:
// the session feeds it what it reads and acts on each decision (it answers a
// refusal, aborts a cancelled call), so that reading never has to stop for
// a message in flight.
//
// Bounds: 32 messages or 16 MiB of frames wait at most behind the one being
// handled (a message larger than the byte bound still waits alone); while
// none is being handled, the first one queued is the next, and they wait
// behind it. Beyond them a request is refused and a notification dropped; a
// client's cancellation is acted on whatever is queued. What is queued is
// taken in arrival order, one at a time.
//
// Not thread-safe: one owner (the session) serialises every call.
#pragma once

#include "core/json/value.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace qm::gateway::api {

// One message read from the connection.
struct InboundMessage {
  json::Value message;                    // for the proxy core, unless `reply` is set
  std::optional<json::Value> request_id;  // the id of a request (a message with a method and an id)
  std::optional<std::string> reply;       // an answer made by the reader (a parse error), sent in turn
  std::size_t bytes = 0;                  // the frame's size, for the byte bound
};

// A frame's message as the session hands it to the inbox: its request id is
// taken from it (a message with a "method" and an "id").
InboundMessage inbound_message(json::Value message, std::size_t bytes);
// An answer made by the reader itself, sent when its turn comes.
InboundMessage inbound_reply(std::string reply, std::size_t bytes);

enum class Arrival {
  Queued,             // waits its turn
  Refused,            // a request (or a parse error's answer) beyond the bounds: answer it now
  Dropped,            // a notification beyond the bounds: nothing is sent
  CancelledInFlight,  // a cancellation of the request being handled: abandon its handling
  CancelledQueued,    // a cancellation of a queued request: it is gone, unanswered
};

class SessionInbox {
 public:
  static constexpr std::size_t kMaxMessages = 32;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // Decides what becomes of `item` and does it. Consumes `item` only when it
  // is queued; a refused one keeps its request id and reply for the answer.
  // After close() everything is dropped.
  Arrival offer(InboundMessage&& item);

  // The next message in arrival order, which is now the one in flight; nullopt
  // when none waits or the inbox is closed.
  std::optional<InboundMessage> take();
  // The message in flight has been handled (or abandoned).
  void finish();
  // Whether the message in flight was cancelled since it was taken.
  bool in_flight_cancelled() const { return in_flight_cancelled_; }

  // Nothing more is handled: what waits is dropped.
  void close();
  bool closed() const { return closed_; }

  std::size_t queued() const { return queue_.size(); }
  std::size_t queued_bytes() const { return bytes_; }

 private:
  bool full_for(const InboundMessage& item) const;

  std::deque<InboundMessage> queue_;
  std::size_t bytes_ = 0;
  bool handling_ = false;                     // a message was taken and is not finished
  std::optional<json::Value> in_flight_id_;  // the request being handled, if it is one
  bool in_flight_cancelled_ = false;
  bool closed_ = false;
};

// The id of a client's cancellation ("notifications/cancelled" with
// params.requestId, a string or an integer, and no id of its own), if
// `message` is one.
const json::Value* cancelled_request_id(const json::Value& message);

// The answer to a request refused beyond the bounds: JSON-RPC error -32000
// "Too many requests in flight", with the request's id.
std::string too_many_requests_reply(json::Value id);

}  // namespace qm::gateway::api
