#include "mcp/transport/streamable_http.hpp"

#include "core/async/channel.hpp"
#include "core/async/notifier.hpp"
#include "core/async/task_set.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "mcp/transport/incoming_message.hpp"
#include "mcp/transport/sse.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <variant>

#define QM_LOG_MODULE_PATH "qm_mcp::transport::streamable_http"

namespace qm::mcp {

namespace {

constexpr std::size_t kIncomingQueue = 64;
constexpr std::size_t kErrorExcerpt = 200;

using Result = Expected<void, TransportError>;

TransportError closed_error() { return TransportError(TransportError::Kind::Closed, "the transport is closed"); }

// The media type without parameters, in lower case.
std::string media_type(const HttpHeaders& headers) {
  const std::string* value = headers.find("Content-Type");
  if (!value) return {};
  std::string type = ascii_lower(value->substr(0, value->find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

bool is_visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The requests that `value` (a message or a batch) answers.
void answered_ids(const json::Value& value, std::vector<RequestId>& out) {
  if (value.is_array()) {
    for (const auto& element : value) answered_ids(element, out);
    return;
  }
  if (!value.is_object() || value.contains("method")) return;
  auto member = value.find("id");
  if (member == value.end()) return;
  if (auto found = request_id_from_json(*member)) out.push_back(std::move(*found));
}

// Up to `limit` bytes of a body for an error text, with what cannot be shown replaced.
async::Task<std::string> excerpt(std::unique_ptr<HttpBody> body) {
  std::string text;
  auto read = co_await async::with_timeout(
      [](HttpBody* body, std::string* text) -> async::Task<void> {
        while (text->size() < kErrorExcerpt) {
          auto piece = co_await body->read_some();
          if (!piece || !*piece) break;
          *text += **piece;
        }
      }(body.get(), &text),
      std::chrono::milliseconds(2000));
  (void)read;
  if (text.size() > kErrorExcerpt) text.resize(kErrorExcerpt);
  text = to_valid_utf8(text);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  co_return text;
}

// One message being sent, from its POST until the answer to it (when it is
// a request) has been handed on, whichever stream brought it.
struct Exchange {
  explicit Exchange(std::optional<RequestId> request_id) : request_id(std::move(request_id)) {}

  const std::optional<RequestId> request_id;
  async::Notifier wake;  // the answer came on another stream, or the transport closed
  // Set once the answer is in the receiving side's queue, under State::mutex
  // (one deliver() at a time tells it); read by the exchange's own send().
  std::atomic<bool> answered{false};
};

struct State {
  State(async::Executor executor, StreamableHttpOptions options, async::Sender<json::Value> sender)
      : executor(std::move(executor)), options(std::move(options)), incoming(std::move(sender)) {}

  // Constant after construction:
  const async::Executor executor;
  const StreamableHttpOptions options;
  // Thread-safe; closed with the receiving end.
  async::Sender<json::Value> incoming;

  Mutex mutex;
  std::optional<std::string> session_id GUARDED_BY(mutex);
  std::optional<std::string> protocol_version GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
  std::list<std::shared_ptr<Exchange>> in_flight GUARDED_BY(mutex);  // woken by close() and by their answers

  void add_session_headers(HttpHeaders& headers) {
    MutexLock lock(mutex);
    if (session_id) headers.set("Mcp-Session-Id", *session_id);
    if (protocol_version) headers.set("MCP-Protocol-Version", *protocol_version);
  }

  bool has_session() {
    MutexLock lock(mutex);
    return session_id.has_value();
  }

  // Takes the session id from a response; false when it is not a valid one.
  bool note_session(const HttpHeaders& headers) {
    const std::string* id = headers.find("Mcp-Session-Id");
    if (!id) return true;
    if (!is_visible_ascii(*id)) return false;
    MutexLock lock(mutex);
    if (!session_id) session_id = *id;
    return true;
  }

  HttpRequest stream_request(const std::optional<std::string>& last_event_id) {
    HttpRequest request;
    request.method = "GET";
    request.url = options.url;
    request.headers.set("Accept", "text/event-stream");
    add_session_headers(request.headers);
    if (last_event_id) request.headers.set("Last-Event-ID", *last_event_id);
    return request;
  }

  static bool is_answered(const Exchange& exchange) { return exchange.answered.load(); }

  // Hands one message to the receiving side; false when the transport is
  // closed. Then the exchanges it answers are told, whatever stream it came
  // on: the answer is in the receiving side's queue by then.
  async::Task<bool> deliver(json::Value value) {
    std::vector<RequestId> ids;
    answered_ids(value, ids);
    if (!co_await incoming.send(std::move(value))) co_return false;
    if (ids.empty()) co_return true;
    std::vector<std::shared_ptr<Exchange>> woken;
    {
      MutexLock lock(mutex);
      for (auto& exchange : in_flight) {
        if (exchange->answered || !exchange->request_id) continue;
        for (const auto& id : ids) {
          if (id != *exchange->request_id) continue;
          exchange->answered = true;
          woken.push_back(exchange);
          break;
        }
      }
    }
    for (auto& exchange : woken) exchange->wake.notify_one();
    co_return true;
  }

  // Reads an event stream, handing on its messages, until it ends or (with
  // an exchange) the answer to that exchange's request has passed: a server
  // may keep a resumed stream open after it.
  async::Task<Result> read_events(std::unique_ptr<HttpBody> body, SseParser& parser, const Exchange* exchange) {
    std::vector<SseEvent> events;
    for (;;) {
      auto piece = co_await body->read_some();
      if (!piece) co_return unexpected(std::move(piece.error()));
      if (!*piece) co_return Result{};
      events.clear();
      parser.feed(**piece, events);
      for (auto& event : events) {
        // Other event types, and the empty events that only carry an id (priming).
        if (event.type != "message") continue;
        std::optional<json::Value> message;
        if (event.too_large) {
          QM_WARN(kTransportTarget, "Skipping an event of {} bytes: more than {} bytes", event.too_large->size(),
                  options.limits.max_message_bytes);
          message = settle_unreadable(event.too_large->head(), event.too_large->tail(),
                                      reply_too_large_text(options.limits.max_message_bytes));
        } else if (is_blank(event.data)) {
          continue;
        } else if (auto value = parse_incoming(event.data, options.limits)) {
          message = std::move(*value);
        } else {
          QM_WARN(kTransportTarget, "Skipping an event that is not JSON: {}", value.error().to_string());
          message = settle_unreadable(event.data, event.data, kReplyNotJson);
        }
        if (!message) continue;
        const bool delivered = co_await deliver(std::move(*message));
        if (!delivered) co_return unexpected(closed_error());
        if (exchange && is_answered(*exchange)) co_return Result{};
      }
    }
  }

  // A request's event stream; when it ends before the answer and the server
  // numbered its events, the stream is resumed with GET and Last-Event-ID.
  async::Task<Result> follow_stream(std::unique_ptr<HttpBody> body, std::shared_ptr<Exchange> exchange) {
    SseParser parser(options.limits.max_message_bytes);
    if (!exchange->request_id) co_return co_await read_events(std::move(body), parser, nullptr);
    auto read = co_await read_events(std::move(body), parser, exchange.get());
    for (int attempt = 0; !is_answered(*exchange) && parser.last_event_id() && attempt < options.max_resume_attempts;
         ++attempt) {
      co_await async::sleep_for(parser.retry().value_or(options.reconnect_delay));
      auto response = co_await options.http->send(stream_request(parser.last_event_id()));
      if (!response) {
        read = unexpected(std::move(response.error()));
        continue;
      }
      if (response->status != 200 || media_type(response->headers) != "text/event-stream") {
        read = unexpected(TransportError(TransportError::Kind::Status,
                                         fmt::format("resuming the event stream: HTTP {} {}", response->status,
                                                     response->reason)));
        break;
      }
      read = co_await read_events(std::move(response->body), parser, exchange.get());
    }
    if (is_answered(*exchange)) co_return Result{};
    TransportError error(TransportError::Kind::Closed, "the event stream ended before the answer");
    if (!read) error = read.error().wrap(TransportError::Kind::Closed, "the event stream ended before the answer");
    co_return unexpected(std::move(error));
  }

  async::Task<Result> post(Outgoing message, std::shared_ptr<Exchange> exchange) {
    HttpRequest request;
    request.method = "POST";
    request.url = options.url;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json, text/event-stream");
    const bool had_session = has_session();
    add_session_headers(request.headers);
    request.body = std::move(message.text);

    auto response = co_await options.http->send(std::move(request));
    if (!response) co_return unexpected(std::move(response.error()));
    const int status = response->status;
    if (status == 401) {
      const std::string* challenge = response->headers.find("WWW-Authenticate");
      co_return unexpected(TransportError::auth_required(challenge ? std::optional<std::string>(*challenge)
                                                                   : std::nullopt));
    }
    if (status == 404 && had_session) {
      TransportError error(TransportError::Kind::SessionExpired, "the server no longer knows the session (HTTP 404)");
      error.set_status(404);
      co_return unexpected(std::move(error));
    }
    if (status < 200 || status >= 300) {
      std::string text = fmt::format("HTTP {} {}", status, response->reason);
      const auto body = co_await excerpt(std::move(response->body));
      if (!body.empty()) text += ": " + body;
      TransportError error(TransportError::Kind::Status, std::move(text));
      error.set_status(status);
      co_return unexpected(std::move(error));
    }
    if (!note_session(response->headers)) {
      co_return unexpected(TransportError(TransportError::Kind::Protocol, "the server sent an invalid Mcp-Session-Id"));
    }
    if (status == 202) co_return Result{};

    const std::string type = media_type(response->headers);
    if (type == "text/event-stream") co_return co_await follow_stream(std::move(response->body), std::move(exchange));
    if (type == "application/json") {
      auto text = co_await read_body(std::move(response->body), options.limits.max_message_bytes);
      if (!text && text.error().kind() != TransportError::Kind::Limit) co_return unexpected(std::move(text.error()));
      if (text && is_blank(*text) && !message.request_id) co_return Result{};
      // A body that cannot be read answers the request it was the answer to
      // with what happened (the connection that carried it is dropped).
      std::optional<json::Value> value;
      if (!text) {
        QM_WARN(kTransportTarget, "Skipping a response body: {}", text.error().to_string());
        if (message.request_id) {
          value = error_reply(to_json(*message.request_id),
                              ErrorData{kInternalError, reply_too_large_text(options.limits.max_message_bytes),
                                        std::nullopt});
        }
      } else if (auto parsed = parse_incoming(*text, options.limits)) {
        value = std::move(*parsed);
      } else {
        QM_WARN(kTransportTarget, "Skipping a response body that is not JSON: {}", parsed.error().to_string());
        if (message.request_id) {
          value = error_reply(to_json(*message.request_id), ErrorData{kInternalError, std::string(kReplyNotJson),
                                                                      std::nullopt});
        }
      }
      if (!value) co_return Result{};
      const bool delivered = co_await deliver(std::move(*value));
      if (!delivered) co_return unexpected(closed_error());
      if (message.request_id && !is_answered(*exchange)) {
        co_return unexpected(TransportError(TransportError::Kind::Protocol, "the response body holds no answer"));
      }
      co_return Result{};
    }
    if (!message.request_id) co_return Result{};
    co_return unexpected(TransportError(TransportError::Kind::Protocol,
                                        "unexpected content type " + debug_quote(type) + " of an answer"));
  }

  // The standalone GET stream: the server's own requests and notifications.
  static async::Task<void> listen(std::shared_ptr<State> self) {
    SseParser parser(self->options.limits.max_message_bytes);
    int failures = 0;
    for (;;) {
      {
        MutexLock lock(self->mutex);
        if (self->closed) co_return;
      }
      auto response = co_await self->options.http->send(self->stream_request(parser.last_event_id()));
      if (!response) {
        if (++failures >= 3) {
          QM_DEBUG(kTransportTarget, "Giving up the server's event stream: {}", response.error().to_string());
          co_return;
        }
        co_await async::sleep_for(self->options.reconnect_delay * failures);
        continue;
      }
      // 405: the server offers no stream of its own.
      if (response->status != 200 || media_type(response->headers) != "text/event-stream") {
        QM_DEBUG(kTransportTarget, "The server offers no event stream of its own (HTTP {})", response->status);
        co_return;
      }
      failures = 0;
      auto read = co_await self->read_events(std::move(response->body), parser, nullptr);
      QM_DEBUG(kTransportTarget, "The server's event stream ended{}", read ? "" : ": " + read.error().to_string());
      co_await async::sleep_for(parser.retry().value_or(self->options.reconnect_delay));
    }
  }
};

class StreamableHttpTransport final : public Transport {
 public:
  StreamableHttpTransport(async::Executor executor, StreamableHttpOptions options)
      : StreamableHttpTransport(executor, std::move(options), async::channel<json::Value>(kIncomingQueue)) {}

  Delivery delivery() const override { return Delivery::Exchanges; }
  std::string_view kind() const override { return "Streamable HTTP"; }

  async::Task<Expected<void, TransportError>> send(Outgoing message) override {
    // The exchange races its POST against its wake-up, which needs a caller
    // whose handlers never overlap; one that calls from a thread pool's own
    // executor gets a strand for it.
    auto executor = co_await boost::asio::this_coro::executor;
    if (async::runs_serially(executor)) co_return co_await run_exchange(std::move(message));
    co_return co_await async::run_as_task(executor, run_exchange(std::move(message)), "mcp http send");
  }

  async::Task<Expected<std::optional<json::Value>, TransportError>> receive() override {
    auto value = co_await receiver_.recv();
    co_return std::move(value);
  }

  void on_initialized(std::string_view protocol_version) override {
    {
      MutexLock lock(state_->mutex);
      state_->protocol_version = std::string(protocol_version);
    }
    tasks_.spawn(State::listen(state_), "mcp http event stream");
  }

  async::Task<void> close() override {
    std::list<std::shared_ptr<Exchange>> waiting;
    std::optional<std::string> session_id;
    {
      MutexLock lock(state_->mutex);
      if (state_->closed) co_return;
      state_->closed = true;
      waiting.swap(state_->in_flight);
      session_id = state_->session_id;
    }
    for (auto& exchange : waiting) exchange->wake.notify_one();
    tasks_.abort_all();
    receiver_.close();
    if (!session_id) co_return;
    HttpRequest request;
    request.method = "DELETE";
    request.url = state_->options.url;
    state_->add_session_headers(request.headers);
    request.timeout = state_->options.delete_timeout;
    auto deleted = co_await state_->options.http->fetch(std::move(request), 64 * 1024);
    if (!deleted) QM_DEBUG(kTransportTarget, "Deleting the session failed: {}", deleted.error().to_string());
  }

 private:
  async::Task<Expected<void, TransportError>> run_exchange(Outgoing message) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto exchange = std::make_shared<Exchange>(message.request_id);
    std::list<std::shared_ptr<Exchange>>::iterator entry;
    {
      MutexLock lock(state_->mutex);
      if (state_->closed) co_return unexpected(closed_error());
      entry = state_->in_flight.insert(state_->in_flight.end(), exchange);
    }
    struct Unregister {
      State* state;
      std::list<std::shared_ptr<Exchange>>::iterator entry;
      ~Unregister() {
        MutexLock lock(state->mutex);
        if (!state->closed) state->in_flight.erase(entry);
      }
    } unregister{state_.get(), entry};
    // The exchange ends with its POST, or sooner: when its answer came on
    // another stream, or close() ended a wait that goes on (a long stream).
    std::variant<Result, std::monostate> outcome;
    try {
      outcome = co_await (state_->post(std::move(message), exchange) || exchange->wake.wait());
    } catch (const boost::asio::multiple_exceptions& both) {
      // Both ends were cancelled (the caller gave up): one cancellation is the outcome.
      std::rethrow_exception(both.first_exception());
    }
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (state_->is_answered(*exchange)) co_return Result{};
    co_return unexpected(closed_error());
  }

  StreamableHttpTransport(async::Executor executor, StreamableHttpOptions options,
                          std::pair<async::Sender<json::Value>, async::Receiver<json::Value>> channel)
      : state_(std::make_shared<State>(executor, std::move(options), std::move(channel.first))),
        receiver_(std::move(channel.second)),
        tasks_(executor) {}

  std::shared_ptr<State> state_;
  async::Receiver<json::Value> receiver_;
  async::TaskSet tasks_;
};

}  // namespace

std::unique_ptr<Transport> make_streamable_http_transport(async::Executor executor, StreamableHttpOptions options) {
  return std::make_unique<StreamableHttpTransport>(std::move(executor), std::move(options));
}

}  // namespace qm::mcp
