#include "gateway/api/gateway_ws.hpp"

#include "core/async/notifier.hpp"
#include "core/async/sequence_check.hpp"
#include "core/async/task_set.hpp"
#include "core/async/use_tuple.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/random.hpp"
#include "gateway/api/bridge_log_intake.hpp"
#include "gateway/api/session_inbox.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/api/ws_stream.hpp"
#include "gateway/error.hpp"
#include "gateway/proxy/messages.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "core/websocket_limits.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport/incoming_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <exception>
#include <map>
#include <optional>
#include <vector>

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
// How long a closed session waits for its writer, which may be stuck on a
// peer that reads nothing.
constexpr auto kWriterStopLimit = std::chrono::seconds(1);

using ConnectionParams = std::map<std::string, json::Value>;

std::string parse_error_reply(const std::string& error_text) {
  return json::to_compact(mcp::error_reply(nullptr, mcp::ErrorData{mcp::kParseError, "Parse error", json::Value(error_text)}));
}

std::string internal_error_reply(json::Value id) {
  return json::to_compact(mcp::error_reply(std::move(id), mcp::ErrorData{mcp::kInternalError, "Internal error", std::nullopt}));
}

async::Task<void> queue_reply(async::Sender<std::string>& sender, std::string text, std::string_view failure) {
  const bool queued = co_await sender.send(std::move(text));
  if (!queued) QM_ERROR(kRestServerTarget, "{}: channel closed", failure);
}

// What a reply's text is given at once: most replies fit, so that the text
// is written without growing.
constexpr std::size_t kReplyReserve = 512;

// One parsed message that is not a log line, handed to the proxy core.
async::Task<void> dispatch(ProxyManager& proxy, std::shared_ptr<QuillMeshProxy> connection_proxy,
                           std::shared_ptr<WebSocketClient> client, json::Value message,
                           std::shared_ptr<const ConnectionParams> params) {
  // Held for the records and the reply: the connection's id and its queue.
  const std::shared_ptr<WebSocketClient> connection = client;
  const std::string& connection_id = connection->id;
  async::Sender<std::string>& reply_sender = connection->sender;

  // All that a failed request's answer needs of the message as received.
  std::optional<json::Value> id;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
  }

  std::optional<Result<std::optional<json::Value>>> outcome;
  std::string failure;
  try {
    outcome = co_await proxy.handle_client_message(std::move(message), std::move(client), *params,
                                                   std::move(connection_proxy));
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
    text.reserve(kReplyReserve);
    try {
      json::write_compact(***outcome, text);
    } catch (const std::exception& e) {
      QM_ERROR(kRestServerTarget, "JSON serialization error: {}", e.what());
      text = "{}";
    }
    if (text.size() > qm::ws::kMaxMessageBytes) {
      // Longer than a bridge takes (a server's text whose bad bytes became
      // U+FFFD can grow past it): the call gets the error instead.
      QM_ERROR(kRestServerTarget, "A response of {} bytes is larger than a message may be", text.size());
      text = json::to_compact(mcp::error_reply(
          id.value_or(nullptr),
          mcp::ErrorData{mcp::kInternalError, mcp::reply_too_large_text(qm::ws::kMaxMessageBytes), std::nullopt}));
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

// Between the session's reader and its handler: the read-ahead and the
// handling of the message taken last.
// Both run on the connection's one sequence, so nothing here takes a lock;
// a debug build checks that no two uses overlap.
struct SessionState {
  async::SequenceCheck sequence;
  api::SessionInbox inbox;
  async::TaskHandle in_flight;  // replaced by the handler only, aborted by the reader

  async::Notifier ready;  // a message was queued, or the inbox was closed
};

// Takes the queued messages one at a time, in order: each is handled to its
// end (or abandoned) before the next one is taken.
async::Task<void> handler_task(std::shared_ptr<SessionState> state, ProxyManager& proxy,
                               std::shared_ptr<WebSocketClient> client,
                               std::shared_ptr<const ConnectionParams> params) {
  const auto executor = co_await asio::this_coro::executor;
  async::Sender<std::string> reply_sender = client->sender;
  for (;;) {
    std::optional<api::InboundMessage> item;
    {
      async::SequenceCheck::Scope scope(state->sequence);
      if (state->inbox.closed()) co_return;
      item = state->inbox.take();
    }
    if (!item) {
      // Resumed inside the reader's notice: the message is handled in the
      // same turn, the reader's next read waits meanwhile.
      co_await state->ready.wait(async::Resume::InPlace);
      continue;
    }
    if (item->reply) {
      co_await queue_reply(reply_sender, std::move(*item->reply), "Failed to send error response");
      async::SequenceCheck::Scope scope(state->sequence);
      state->inbox.finish();
      continue;
    }
    // The connection's proxy is the connection's, not the request's: made
    // here, where only the connection's end can stop it.
    auto connection_proxy = co_await proxy.get_or_create_proxy(client, *params);
    {
      async::SequenceCheck::Scope scope(state->sequence);
      if (state->inbox.closed() || client->ended()) co_return;
      if (state->inbox.in_flight_cancelled()) {
        state->inbox.finish();
        continue;
      }
      // A task of its own, so that a cancellation can abandon it.
      state->in_flight =
          async::spawn(executor, dispatch(proxy, std::move(connection_proxy), client, std::move(item->message), params),
                       "ws message");
    }
    // Resumed as the message's task ends: the next message is taken in the same turn.
    co_await state->in_flight.join(async::Resume::InPlace);
    async::SequenceCheck::Scope scope(state->sequence);
    state->inbox.finish();
  }
}

// Hands one message read to the inbox and acts on its decision at once.
async::Task<void> take_arrival(SessionState& state, api::InboundMessage item, std::string cancelled,
                               async::Sender<std::string>& reply_sender, const std::string& connection_id) {
  api::Arrival arrival = api::Arrival::Dropped;
  {
    async::SequenceCheck::Scope scope(state.sequence);
    arrival = state.inbox.offer(std::move(item));
    if (arrival == api::Arrival::CancelledInFlight) state.in_flight.abort();
  }
  switch (arrival) {
    case api::Arrival::Queued:
      state.ready.notify_one();
      co_return;
    case api::Arrival::CancelledInFlight:
    case api::Arrival::CancelledQueued:
      QM_INFO(kRestServerTarget, "Request {} cancelled by WebSocket client {}", cancelled, connection_id);
      co_return;
    case api::Arrival::Dropped:
      QM_WARN(kRestServerTarget, "Too many requests in flight for WebSocket client {}: a notification was dropped",
              connection_id);
      co_return;
    case api::Arrival::Refused:
      break;
  }
  if (item.reply) {
    co_await queue_reply(reply_sender, std::move(*item.reply), "Failed to send error response");
    co_return;
  }
  QM_WARN(kRestServerTarget, "Too many requests in flight for WebSocket client {}: request {} refused", connection_id,
          item.request_id->dump());
  co_await queue_reply(reply_sender, api::too_many_requests_reply(std::move(*item.request_id)),
                       "Failed to send error response");
}

}  // namespace

async::Task<void> ws_writer_task(std::string connection_id, std::shared_ptr<api::WsStream> stream,
                                 async::Receiver<std::string> queue) {
  qm::ws::TextWriter writer(nullptr);
  std::vector<std::string> burst;
  for (;;) {
    // Resumed inside the send of a message that finds it idle: a reply goes
    // out in its sender's turn. Messages queued while a write is under way
    // go together in the next.
    std::optional<std::string> message = co_await queue.recv(async::Resume::InPlace);
    if (!message) co_return;
    burst.clear();
    burst.push_back(std::move(*message));
    while (burst.size() < qm::ws::kBatchTexts) {
      std::optional<std::string> next = queue.try_recv();
      if (!next) break;
      burst.push_back(std::move(*next));
    }
    const beast::error_code ec = co_await qm::ws::write_texts(stream->ws, burst, writer);
    if (ec) {
      QM_ERROR(kRestServerTarget, "Error sending WebSocket message for client {}: {}", connection_id, ec.message());
      co_return;
    }
  }
}

async::Task<void> handle_ws_connection(ProxyManager& proxy, std::shared_ptr<api::WsStream> stream,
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
  const std::size_t total = proxy.add_connection(client);
  QM_INFO(kRestServerTarget, "Registered WebSocket client: {} (total: {})", connection_id, total);

  const auto executor = co_await asio::this_coro::executor;
  async::TaskHandle writer = async::spawn(executor, ws_writer_task(connection_id, stream, std::move(queue)), "ws writer");
  auto state = std::make_shared<SessionState>();
  async::TaskHandle handler = async::spawn(
      executor, handler_task(state, proxy, client, std::shared_ptr<const ConnectionParams>(params)), "ws handler");

  // Reading never waits for the handler: a cancellation, a close or the end
  // of the connection is seen at once, whatever is queued. A whole text
  // message already read is taken from the stream's buffer in place; the
  // library reads everything else.
  qm::ws::GatedStream& frames = stream->ws.next_layer();
  frames.read_through_buffer(true, qm::ws::kMaxMessageBytes);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    std::string_view text;
    std::size_t size = 0;
    bool binary = false;
    const auto head = frames.next_message(text);
    if (head == qm::ws::GatedStream::Head::More) {
      // The stream's end is the connection's, whatever the library makes of
      // the bytes before it: said at once, so that a proxy still being made
      // starts no further server.
      if (!co_await frames.fill()) client->end();
      continue;
    }
    if (head == qm::ws::GatedStream::Head::Text) {
      size = text.size();
    } else {
      auto [ec, read] = co_await stream->ws.async_read(buffer, kUseTuple);
      if (ec == websocket::error::closed) {
        QM_INFO(kRestServerTarget, "WebSocket connection closed by client: {}", connection_id);
        break;
      }
      if (ec == asio::error::eof) break;
      if (ec) {
        QM_ERROR(kRestServerTarget, "WebSocket error for client {}: {}", connection_id, ec.message());
        break;
      }
      size = read;
      binary = stream->ws.got_binary();
      text = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    }
    if (binary) {
      QM_INFO(kRestServerTarget, "Received binary message from WebSocket client {}", connection_id);
      continue;
    }
    // Most of a bridge's traffic is its own notices, most of them of a
    // level the log drops: those are recognised without a parse.
    const auto notice_level = api::plain_bridge_notice_level(text);
    if (notice_level && !log::enabled(*notice_level)) {
      QM_INFO(kRestServerTarget, "Received message from WebSocket client {}", connection_id);
      continue;
    }
    auto parsed = json::parse(text);
    std::optional<api::InboundMessage> item;
    std::string cancelled;  // the id a cancellation names, for the record
    if (!parsed) {
      const std::string error_text = parsed.error().to_string();
      QM_WARN(kRestServerTarget, "Invalid message format: {}", error_text);
      item = api::inbound_reply(parse_error_reply(error_text), size);
    } else {
      QM_INFO(kRestServerTarget, "Received message from WebSocket client {}", connection_id);
      if (api::is_bridge_log_message(*parsed)) {
        api::take_bridge_log_message(*parsed);
      } else {
        if (const auto* id = api::cancelled_request_id(*parsed)) cancelled = id->dump();
        item = api::inbound_message(std::move(*parsed), size);
      }
    }
    if (item) co_await take_arrival(*state, std::move(*item), cancelled, reply_sender, connection_id);
  }

  // The message in flight is abandoned and nothing queued is handled; the
  // tasks have ended before the proxy goes, so none of them can recreate it.
  // A proxy still being made starts no further server.
  client->end();
  client.reset();
  {
    async::SequenceCheck::Scope scope(state->sequence);
    state->inbox.close();
    state->in_flight.abort();
  }
  state->ready.notify_one();
  handler.abort();
  co_await handler.join();
  co_await state->in_flight.join();

  const std::size_t remaining = proxy.remove_connection();
  QM_INFO(kRestServerTarget, "Removed WebSocket client: {} (remaining: {})", connection_id, remaining);
  writer.abort();
  co_await async::with_timeout(writer.join(), kWriterStopLimit);
  QM_INFO(kRestServerTarget, "WebSocket connection closed: {}", connection_id);
  co_await proxy.remove_connection_proxy(connection_id);
  QM_INFO(kRestServerTarget, "Removed proxy for WebSocket client: {}", connection_id);
}

api::WsHandler ws_connection_handler(ProxyManager& proxy) {
  return [&proxy](std::shared_ptr<api::WsStream> stream, api::QueryParams params) {
    return handle_ws_connection(proxy, std::move(stream), std::move(params));
  };
}

}  // namespace qm::gateway
