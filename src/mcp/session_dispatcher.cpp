/*
 * Runs one coroutine that takes notifications from the session's queue and awaits the handler's
 * hook for each before taking the next. It shares the queue and reader_done with the reader under
 * the session's mutex, which is released before each co_await. A wake only makes the loop look
 * again, so it does not matter which event caused it.
 */
#include "mcp/session_dispatcher.hpp"

#include "core/log.hpp"
#include "mcp/client_session.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#define QM_LOG_MODULE_PATH "qm_mcp::session_dispatcher"

namespace qm::mcp {

async::Task<void> SessionDispatcher::run(std::shared_ptr<Session> self) {
  SessionDispatcher& dispatcher = self->dispatcher;
  for (;;) {
    std::optional<Notification> next;
    {
      MutexLock lock(self->mutex);
      next = self->notifications.next();
      // The task ends only on an empty queue, so what was queued before reading ended is still
      // delivered.
      if (!next && self->reader_done) co_return;
    }
    if (!next) {
      co_await dispatcher.wake_.wait();
      continue;
    }
    // Taking one may have made room, and a reader stopped for want of it waits for this call.
    self->reader.wake();
    try {
      co_await dispatcher.deliver(std::move(*next));
    } catch (const boost::system::system_error& error) {
      // A cancelled operation ends the task instead of counting as a failed hook.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      QM_ERROR(kClientTarget, "A notification handler failed: {}", error.what());
    } catch (const std::exception& error) {
      QM_ERROR(kClientTarget, "A notification handler failed: {}", error.what());
    }
  }
}

async::Task<void> SessionDispatcher::deliver(Notification notification) {
  ClientHandler& handler = *session_.handler;
  const std::string& method = notification.method;
  json::Value params = notification.params ? std::move(*notification.params) : json::Value();
  if (method == "notifications/tools/list_changed") {
    co_await handler.on_tool_list_changed();
  } else if (method == "notifications/prompts/list_changed") {
    co_await handler.on_prompt_list_changed();
  } else if (method == "notifications/resources/list_changed") {
    co_await handler.on_resource_list_changed();
  } else if (method == "notifications/resources/updated") {
    // Params of the wrong shape drop the notification without a log line, as does an unknown
    // method.
    if (params.is_object()) {
      auto uri = params.find("uri");
      if (uri != params.end() && uri->is_string()) co_await handler.on_resource_updated(std::move(params));
    }
  } else if (method == "notifications/cancelled") {
    if (params.is_object()) co_await handler.on_cancelled(std::move(params));
  } else if (method == "notifications/progress") {
    if (params.is_object() && params.contains("progressToken") && params.contains("progress") &&
        params["progress"].is_number()) {
      co_await handler.on_progress(std::move(params));
    }
  } else if (method == "notifications/message") {
    if (params.is_object()) co_await handler.on_logging_message(std::move(params));
  }
}

}  // namespace qm::mcp
