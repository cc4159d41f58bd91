/*
 * Turns frames into items and keeps them in a queue with a running byte total, beside a small
 * record of the one message taken out. take() fills that record and finish() clears it, so the
 * caller pairs the two. offer() matches a cancellation against the record, then against the queue,
 * and only afterwards looks at the bounds.
 */
#include "gateway/api/session_inbox.hpp"

#include "core/json/writer.hpp"
#include "mcp/jsonrpc.hpp"

#include <utility>

namespace qm::gateway::api {

namespace {

constexpr int kTooManyRequestsCode = -32000;
constexpr const char* kTooManyRequestsMessage = "Too many requests in flight";

}  // namespace

InboundMessage inbound_message(json::Value message, std::size_t bytes) {
  InboundMessage item;
  item.bytes = bytes;
  // A client's response has an id too; asking for a method keeps it from being counted as a
  // request. The id is copied before the message is moved below.
  if (message.is_object() && message.contains("method")) {
    if (auto id = message.find("id"); id != message.end()) item.request_id = *id;
  }
  item.message = std::move(message);
  return item;
}

InboundMessage inbound_reply(std::string reply, std::size_t bytes) {
  InboundMessage item;
  item.reply = std::move(reply);
  item.bytes = bytes;
  return item;
}

const json::Value* cancelled_request_id(const json::Value& message) {
  if (!message.is_object() || message.contains("id")) return nullptr;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() ||
      method->get_ref<const std::string&>() != "notifications/cancelled") {
    return nullptr;
  }
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  const auto id = params->find("requestId");
  if (id == params->end() || !(id->is_string() || id->is_number_integer())) return nullptr;
  // Points into `message`, so it is valid only as long as that message is neither changed nor
  // moved.
  return &*id;
}

bool SessionInbox::full_for(const InboundMessage& item) const {
  // While none is in flight, the first one queued is the next handled: it
  // waits behind nothing, and the bounds count what waits behind it.
  const bool next_is_queued = !handling_ && !queue_.empty();
  // With nothing in flight and 33 queued, 32 are waiting and the next is refused; with one in
  // flight, 32 queued are already the limit.
  const std::size_t waiting = queue_.size() - (next_is_queued ? 1 : 0);
  const std::size_t waiting_bytes = bytes_ - (next_is_queued ? queue_.front().bytes : 0);
  if (waiting >= kMaxMessages) return true;
  return waiting > 0 && waiting_bytes + item.bytes > kMaxBytes;
}

Arrival SessionInbox::offer(InboundMessage&& item) {
  if (closed_) return Arrival::Dropped;
  if (!item.reply) {
    if (const json::Value* cancelled = cancelled_request_id(item.message)) {
      if (in_flight_id_ && *in_flight_id_ == *cancelled) {
        // Without the id, a repeated cancellation no longer matches here. handling_ stays true
        // until finish(), so the bounds go on treating the message as in flight.
        in_flight_id_.reset();
        in_flight_cancelled_ = true;
        return Arrival::CancelledInFlight;
      }
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->request_id && *it->request_id == *cancelled) {
          // The size must be read before erase() destroys the element.
          bytes_ -= it->bytes;
          queue_.erase(it);
          return Arrival::CancelledQueued;
        }
      }
      // A cancellation of nothing we hold goes on to the proxy core like any notification.
    }
  }
  // A cancellation that matched has returned by now, so a full queue cannot block it.
  if (full_for(item)) return item.request_id || item.reply ? Arrival::Refused : Arrival::Dropped;
  bytes_ += item.bytes;
  queue_.push_back(std::move(item));
  return Arrival::Queued;
}

std::optional<InboundMessage> SessionInbox::take() {
  if (closed_ || queue_.empty()) return std::nullopt;
  InboundMessage item = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= item.bytes;
  handling_ = true;
  in_flight_id_ = item.request_id;
  in_flight_cancelled_ = false;
  return item;
}

void SessionInbox::finish() {
  handling_ = false;
  in_flight_id_.reset();
  in_flight_cancelled_ = false;
}

void SessionInbox::close() {
  closed_ = true;
  queue_.clear();
  bytes_ = 0;
  handling_ = false;
  // in_flight_cancelled_ is left alone, so a cancellation that came before the close can still be
  // seen.
  in_flight_id_.reset();
}

std::string too_many_requests_reply(json::Value id) {
  return json::to_compact(
      mcp::error_reply(std::move(id), mcp::ErrorData{kTooManyRequestsCode, kTooManyRequestsMessage, std::nullopt}));
}

}  // namespace qm::gateway::api
