/*
 * Reads messages from the transport in a loop and sorts each one: answers go to the sender waiting
 * in `pending`, the server's requests are answered at once through the writer, and notifications
 * go to the queue the dispatcher empties. The session's mutex guards the queue, `pending` and the
 * flags; it is held for short steps only, and not across a co_await or while a sender is used.
 */
#include "mcp/session_reader.hpp"

#include "core/log.hpp"
#include "mcp/client_session.hpp"

#include <optional>
#include <string>
#include <utility>

#define QM_LOG_MODULE_PATH "qm_mcp::session_reader"

namespace qm::mcp {

async::Task<void> SessionReader::run(std::shared_ptr<Session> self) {
  SessionReader& reader = self->reader;
  // The destructor runs on each way out, be it a co_return, an exception or the destruction of the
  // coroutine; a cause is set only when receive() gave an error.
  struct Finish {
    Session* session;
    std::optional<TransportError> cause;
    ~Finish() { session->finish_reading(std::move(cause)); }
  } finish{self.get(), std::nullopt};
  for (;;) {
    // A wake can come for several reasons, so the conditions are tested again after each one.
    for (;;) {
      {
        MutexLock lock(self->mutex);
        if (self->shutting_down) co_return;
        if (self->notifications.has_room() || !self->pending.empty()) break;
      }
      co_await reader.wake_.wait();
    }
    auto next = co_await self->transport->receive();
    if (!next) {
      finish.cause = std::move(next.error());
      co_return;
    }
    // An empty value without an error ends reading with no cause.
    if (!*next) co_return;
    if ((*next)->is_array()) {
      // A batch (2025-03-26): its messages one by one.
      for (auto& element : (*next)->get_ref<json::Array&>()) reader.handle(std::move(element));
    } else {
      reader.handle(std::move(**next));
    }
  }
}

void SessionReader::handle(json::Value value) {
  auto message = decode_message(std::move(value));
  if (!message) {
    QM_DEBUG(kClientTarget, "Ignoring a message from the server: {}", message.error());
    return;
  }
  if (auto* response = std::get_if<Response>(&*message)) {
    route_response(std::move(*response));
  } else if (auto* request = std::get_if<Request>(&*message)) {
    answer(std::move(*request));
  } else {
    queue_notification(std::move(std::get<Notification>(*message)));
  }
}

void SessionReader::route_response(Response response) {
  // Requests wait under integer ids, so an answer with another kind of id is taken as unknown.
  const auto* id = std::get_if<std::int64_t>(&response.id);
  std::optional<PendingRequests::Sender> sender;
  if (id) {
    MutexLock lock(session_.mutex);
    sender = session_.pending.take(*id);
    // Set under the lock that takes the sender and before the caller is told, so that
    // notifications read right after the result already pass the test in queue_notification. An
    // error answer leaves it unset.
    if (sender && session_.initialize_id == *id && response.outcome) session_.initialized = true;
  }
  if (!sender) {
    QM_DEBUG(kClientTarget, "Ignoring a response to an unknown request {}", to_string(response.id));
    return;
  }
  // Sent after the lock is released, since the waiting request may resume right here.
  sender->send(std::move(response.outcome));
}

void SessionReader::answer(Request request) {
  std::string text;
  if (request.method == "ping") {
    text = encode_result(request.id, json::Value::object());
  } else if (request.method == "roots/list") {
    text = encode_result(request.id, json::Value{{"roots", json::Value::array()}});
  } else if (request.method == "elicitation/create") {
    text = encode_result(request.id, json::Value{{"action", "decline"}});
  } else {
    text = encode_error(request.id, ErrorData{kMethodNotFound, request.method, std::nullopt});
  }
  session_.writer.queue(OutboundMessage(Outgoing{std::move(text), std::nullopt}));
}

void SessionReader::queue_notification(Notification notification) {
  NotificationQueue::Offer offer = NotificationQueue::Offer::Queued;
  {
    MutexLock lock(session_.mutex);
    // Before the initialize result only log messages reach the handler.
    if (!session_.initialized && notification.method != "notifications/message") return;
    offer = session_.notifications.push(std::move(notification));
  }
  switch (offer) {
    case NotificationQueue::Offer::Queued: session_.dispatcher.wake(); return;
    case NotificationQueue::Offer::DroppedFirst:
      QM_WARN(kClientTarget, "Dropping notifications from the server: {} are waiting for the handler",
              session_.options.notification_buffer_max);
      return;
    case NotificationQueue::Offer::Dropped: return;
  }
}

}  // namespace qm::mcp
