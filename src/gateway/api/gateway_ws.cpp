#include "gateway/api/gateway_ws.hpp"

#include "core/async/notifier.hpp"
#include "core/bridge_notice.hpp"
#include "core/async/task_set.hpp"
#include "core/async/use_tuple.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/random.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/api/ws_stream.hpp"
#include "gateway/error.hpp"
#include "gateway/proxy/messages.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "mcp/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::api::gateway_ws"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kRestServerTarget = log_target::kRestServer;
using async::kUseTuple;
// A read buffer grown by one large message is given back afterwards.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

using ConnectionParams = std::map<std::string, json::Value>;

std::string parse_error_reply(const std::string& error_text) {
  return json::to_compact(mcp::error_reply(nullptr, mcp::ErrorData{mcp::kParseError, "Parse error", json::Value(error_text)}));
}

std::string internal_error_reply(json::Value id) {
  return json::to_compact(mcp::error_reply(std::move(id), mcp::ErrorData{mcp::kInternalError, "Internal error", std::nullopt}));
}

bool is_log_message(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("method");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == bridge_notice::kMethod;
}

log::Level record_level_of(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

// The level of a notice in the bridge's own shape, without a parse tree.
std::optional<log::Level> plain_notice_level(std::string_view text) {
  const auto level = bridge_notice::plain_level(text);
  if (!level) return std::nullopt;
  return record_level_of(*level);
}

// A bridge's "log/message" notification becomes one record of its own.
void log_intake(const json::Value& notification) {
  static const json::Value kNoParams = json::Value::object();
  const auto params_it = notification.find("params");
  const json::Value& params = params_it != notification.end() && params_it->is_object() ? *params_it : kNoParams;
  auto text = [&](const char* key, std::string_view fallback) -> std::string_view {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return fallback;
    return it->get_ref<const std::string&>();
  };
  const log::Level record_level = record_level_of(text("level", "info"));
  if (!log::enabled(record_level)) return;
  const std::string target = std::string("client:").append(text("clientId", "unknown_connector"));
  QM_LOG(record_level, target, "{}", text("message", ""));
}

async::Task<void> queue_reply(async::Sender<std::string>& sender, std::string text, std::string_view failure) {
  const bool queued = co_await sender.send(std::move(text));
  if (!queued) QM_ERROR(kRestServerTarget, "{}: channel closed", failure);
}

// One parsed message that is not a log line, handed to the proxy core.
async::Task<void> dispatch(std::shared_ptr<ProxyManager> proxy, std::shared_ptr<WebSocketClient> client,
                           json::Value message, std::shared_ptr<const ConnectionParams> params) {
  const std::string connection_id = client->id;
  async::Sender<std::string> reply_sender = client->sender;

  // All that a failed request's answer needs of the message as received.
  std::optional<json::Value> id;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
  }

  std::optional<Result<std::optional<json::Value>>> outcome;
  std::string failure;
  try {
    outcome = co_await proxy->handle_client_message(std::move(message), std::move(client), *params);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }

  if (outcome && *outcome) {
    if (!**outcome) {
      QM_INFO(kRestServerTarget, "No response needed for WebSocket client {}", connection_id);
      co_return;
    }
    std::string text;
    try {
      json::write_compact(***outcome, text);
    } catch (const std::exception& e) {
      QM_ERROR(kRestServerTarget, "JSON serialization error: {}", e.what());
      text = "{}";
    }
    QM_INFO(kRestServerTarget, "Sending response to WebSocket client {}", connection_id);
    co_await queue_reply(reply_sender, std::move(text), "Failed to send response");
    co_return;
  }
  if (outcome) failure = gateway_error_display(outcome->error());
  QM_ERROR(kRestServerTarget, "Error handling message: {}", failure);
  if (!id) co_return;
  std::string reply = internal_error_reply(std::move(*id));
  co_await queue_reply(reply_sender, std::move(reply), "Failed to send error response");
}

// Messages read from the connection ahead of the one being handled. Reading
// goes on while a message is handled, so that a client's cancellation (or
// its closing the connection) is seen while a call is still in flight;
// beyond these bounds reading stops until the handler has taken one.
constexpr std::size_t kReadAheadMessages = 32;
constexpr std::size_t kReadAheadBytes = 16 * 1024 * 1024;

// One item the reader hands to the handler, in arrival order.
struct Inbound {
  json::Value message;                    // for the proxy core, unless `reply` is set
  std::optional<json::Value> request_id;  // the id of a request (a message with a method and an id)
  std::optional<std::string> reply;       // an answer made by the reader (a parse error), sent in turn
  std::size_t bytes = 0;                  // the frame's size, for the read-ahead bound
};

// Between the session's reader and its handler.
struct Inbox {
  std::mutex mutex;
  // Guarded by `mutex`:
  std::deque<Inbound> queued;
  std::size_t queued_bytes = 0;
  std::optional<json::Value> in_flight_id;  // the request being handled, if the message is one
  async::TaskHandle in_flight;              // the handling of the message taken last
  bool cancel_in_flight = false;            // asked for before the handling was stored
  bool closed = false;                      // the connection has ended: nothing more is handled

  async::Notifier ready;  // an item was queued, or the inbox was closed
  async::Notifier room;   // an item was taken

  bool full() {
    std::lock_guard lock(mutex);
    return queued.size() >= kReadAheadMessages || queued_bytes >= kReadAheadBytes;
  }

  void push(Inbound item) {
    {
      std::lock_guard lock(mutex);
      queued_bytes += item.bytes;
      queued.push_back(std::move(item));
    }
    ready.notify_one();
  }

  // A client's "notifications/cancelled" for `request_id`: the request in
  // flight is abandoned, a queued one dropped. False when neither is found.
  bool cancel(const json::Value& request_id) {
    std::lock_guard lock(mutex);
    if (in_flight_id && *in_flight_id == request_id) {
      in_flight_id.reset();
      cancel_in_flight = true;  // for a handling not stored yet
      in_flight.abort();
      return true;
    }
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->request_id && *it->request_id == request_id) {
        queued_bytes -= it->bytes;
        queued.erase(it);
        return true;
      }
    }
    return false;
  }

  // Ends handling: the message in flight is abandoned, the queued ones dropped.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      queued.clear();
      queued_bytes = 0;
      in_flight_id.reset();
      in_flight.abort();
    }
    ready.notify_one();
    room.notify_one();
  }
};

// The id of a client's cancellation notice ("notifications/cancelled" with
// params.requestId and no id of its own), if `message` is one.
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
  return &*id;
}

// Takes the reader's items one at a time, in order: each message is handled
// to its end (or abandoned) before the next one is taken.
async::Task<void> handler_task(std::shared_ptr<Inbox> inbox, std::shared_ptr<ProxyManager> proxy,
                               std::shared_ptr<WebSocketClient> client,
                               std::shared_ptr<const ConnectionParams> params) {
  const auto executor = co_await asio::this_coro::executor;
  async::Sender<std::string> reply_sender = client->sender;
  for (;;) {
    std::optional<Inbound> item;
    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->closed) co_return;
      if (!inbox->queued.empty()) {
        item.emplace(std::move(inbox->queued.front()));
        inbox->queued.pop_front();
        inbox->queued_bytes -= item->bytes;
      }
    }
    if (!item) {
      co_await inbox->ready.wait();
      continue;
    }
    inbox->room.notify_one();
    if (item->reply) {
      co_await queue_reply(reply_sender, std::move(*item->reply), "Failed to send error response");
      continue;
    }

    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->closed) co_return;
      inbox->in_flight_id = std::move(item->request_id);
      inbox->cancel_in_flight = false;
    }
    // The connection's proxy is the connection's, not the request's: made
    // here, where only the connection's end can stop it.
    co_await proxy->get_or_create_proxy(client, *params);
    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->cancel_in_flight) {
        inbox->in_flight_id.reset();
        continue;
      }
    }
    // A task of its own, so that a cancellation can abandon it.
    auto handling = async::spawn(executor, dispatch(proxy, client, std::move(item->message), params), "ws message");
    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->cancel_in_flight || inbox->closed) handling.abort();
      inbox->in_flight = std::move(handling);
    }
    // The handle stays in the inbox (only this task replaces it) so that
    // cancel() and close() can abort it while it is awaited here.
    co_await inbox->in_flight.join();
    {
      std::lock_guard lock(inbox->mutex);
      inbox->in_flight_id.reset();
    }
  }
}

}  // namespace

async::Task<void> ws_writer_task(std::string connection_id, std::shared_ptr<api::WsStream> stream,
                                 async::Receiver<std::string> queue) {
  for (;;) {
    std::optional<std::string> message = co_await queue.recv();
    if (!message) co_return;
    const beast::error_code ec = co_await qm::ws::write_text_message(stream->ws, *message);
    if (ec) {
      QM_ERROR(kRestServerTarget, "Error sending WebSocket message for client {}: {}", connection_id, ec.message());
      co_return;
    }
  }
}

async::Task<void> handle_ws_connection(std::shared_ptr<ProxyManager> proxy, std::shared_ptr<api::WsStream> stream,
                                       api::QueryParams query) {
  // Aborting the session (the server shutting down) ends its read; the
  // clean-up below must still run to its end.
  co_await asio::this_coro::throw_if_cancelled(false);

  const std::string connection_id = "rest-ws-" + std::to_string(random_u64());
  QM_INFO(kRestServerTarget, "New WebSocket connection: {}", connection_id);

  auto params = std::make_shared<ConnectionParams>();
  for (auto& [key, value] : query) params->emplace(key, json::Value(std::move(value)));

  auto [client, queue] = make_websocket_client(connection_id);
  async::Sender<std::string> reply_sender = client->sender;
  const std::size_t total = proxy->add_connection();
  QM_INFO(kRestServerTarget, "Registered WebSocket client: {} (total: {})", connection_id, total);

  const auto executor = co_await asio::this_coro::executor;
  async::TaskHandle writer = async::spawn(executor, ws_writer_task(connection_id, stream, std::move(queue)), "ws writer");
  auto inbox = std::make_shared<Inbox>();
  async::TaskHandle handler = async::spawn(
      executor, handler_task(inbox, proxy, client, std::shared_ptr<const ConnectionParams>(params)), "ws handler");
  client.reset();

  beast::flat_buffer buffer;
  for (;;) {
    if (inbox->full()) {
      // The client's further frames wait in the socket until the handler takes one.
      QM_DEBUG(kRestServerTarget, "Read-ahead full for WebSocket client {}: reading paused", connection_id);
      while (inbox->full()) co_await inbox->room.wait();
    }
    auto [ec, size] = co_await stream->ws.async_read(buffer, kUseTuple);
    if (ec == websocket::error::closed) {
      QM_INFO(kRestServerTarget, "WebSocket connection closed by client: {}", connection_id);
      break;
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      QM_ERROR(kRestServerTarget, "WebSocket error for client {}: {}", connection_id, ec.message());
      break;
    }
    if (stream->ws.got_binary()) {
      QM_INFO(kRestServerTarget, "Received binary message from WebSocket client {}", connection_id);
    } else {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      // Most of a bridge's traffic is its own notices, most of them of a
      // level the log drops: those are recognised without a parse.
      const auto notice_level = plain_notice_level(text);
      if (notice_level && !log::enabled(*notice_level)) {
        QM_INFO(kRestServerTarget, "Received message from WebSocket client {}", connection_id);
      } else {
        auto parsed = json::parse(text);
        if (!parsed) {
          const std::string error_text = parsed.error().to_string();
          QM_WARN(kRestServerTarget, "Invalid message format: {}", error_text);
          Inbound item;
          item.reply = parse_error_reply(error_text);
          inbox->push(std::move(item));
        } else {
          QM_INFO(kRestServerTarget, "Received message from WebSocket client {}", connection_id);
          if (is_log_message(*parsed)) {
            log_intake(*parsed);
          } else if (const auto* cancelled = cancelled_request_id(*parsed); cancelled && inbox->cancel(*cancelled)) {
            QM_INFO(kRestServerTarget, "Request {} cancelled by WebSocket client {}", cancelled->dump(), connection_id);
          } else {
            Inbound item;
            item.bytes = size;
            if (parsed->is_object() && parsed->contains("method")) {
              if (auto id = parsed->find("id"); id != parsed->end()) item.request_id = *id;
            }
            item.message = std::move(*parsed);
            inbox->push(std::move(item));
          }
        }
      }
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  }

  // The message in flight is abandoned and nothing queued is handled; both
  // tasks have ended before the proxy goes, so none of them can recreate it.
  inbox->close();
  handler.abort();
  co_await handler.join();
  co_await inbox->in_flight.join();

  const std::size_t remaining = proxy->remove_connection();
  QM_INFO(kRestServerTarget, "Removed WebSocket client: {} (remaining: {})", connection_id, remaining);
  writer.abort();
  QM_INFO(kRestServerTarget, "WebSocket connection closed: {}", connection_id);
  co_await proxy->remove_connection_proxy(connection_id);
  QM_INFO(kRestServerTarget, "Removed proxy for WebSocket client: {}", connection_id);
}

api::WsHandler ws_connection_handler(std::shared_ptr<ProxyManager> proxy) {
  return [proxy = std::move(proxy)](std::shared_ptr<api::WsStream> stream, api::QueryParams params) {
    return handle_ws_connection(proxy, std::move(stream), std::move(params));
  };
}

}  // namespace qm::gateway
