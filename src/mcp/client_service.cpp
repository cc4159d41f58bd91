#include "mcp/client_service.hpp"

#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/notifier.hpp"
#include "core/async/task_set.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/notification_queue.hpp"
#include "mcp/outbound_queue.hpp"
#include "mcp/pending_requests.hpp"
#include "mcp/protocol.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <set>
#include <vector>

#define QM_LOG_MODULE_PATH "qm_mcp::client_service"

namespace qm::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kClientTarget = "mcp:client";

bool is_aborted(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

async::Task<void> ClientHandler::on_resource_updated(json::Value) { co_return; }
async::Task<void> ClientHandler::on_resource_list_changed() { co_return; }
async::Task<void> ClientHandler::on_tool_list_changed() { co_return; }
async::Task<void> ClientHandler::on_prompt_list_changed() { co_return; }
async::Task<void> ClientHandler::on_cancelled(json::Value) { co_return; }
async::Task<void> ClientHandler::on_progress(json::Value) { co_return; }
async::Task<void> ClientHandler::on_logging_message(json::Value) { co_return; }

Expected<InitializeResult, std::string> InitializeResult::from_json(json::Value value) {
  if (!value.is_object()) return unexpected(std::string("the result is not an object"));
  InitializeResult out;
  auto version = value.find("protocolVersion");
  if (version == value.end() || !version->is_string()) {
    return unexpected(std::string("\"protocolVersion\" is missing or not a string"));
  }
  out.protocol_version = version->get<std::string>();
  auto capabilities = value.find("capabilities");
  if (capabilities == value.end() || !capabilities->is_object()) {
    return unexpected(std::string("\"capabilities\" is missing or not an object"));
  }
  auto declared = ServerCapabilities::from_json(*capabilities);
  if (!declared) return unexpected("\"capabilities\": " + declared.error());
  out.capabilities = std::move(*declared);
  auto info = value.find("serverInfo");
  if (info == value.end() || !info->is_object() || !optional_text(*info, "name") || !optional_text(*info, "version")) {
    return unexpected(std::string("\"serverInfo\" needs a \"name\" and a \"version\""));
  }
  out.server_info = *info;
  out.instructions = optional_text(value, "instructions");
  out.raw = std::move(value);
  return out;
}

// The shared state of one connection: the transport, the requests waiting
// for answers, the messages waiting to be written to the server and the
// notifications waiting for the handler. Held by the RunningClient, by the
// library's three tasks and by every request in flight.
//
// Three tasks of the session's own: the reader (read_loop) reads the
// server's messages and never waits for a write, the writer (write_loop)
// writes the queued messages one at a time in the order they were queued,
// and the dispatcher (dispatch_loop) feeds the handler. Over a stream (a
// pipe) every message goes through the queue, requests too, so that no
// caller ever waits on the server's input: one that finds nothing else
// being written or waiting, and the pipe room for it whole, is written in
// its sender's turn without a wait; any other is the writer's. Over
// exchanges (HTTP) a request is sent by its caller, as its send lasts until
// its answer.
struct RunningClient::Session : std::enable_shared_from_this<RunningClient::Session> {
  Session(async::Executor executor, std::shared_ptr<ClientHandler> handler, std::unique_ptr<Transport> transport,
          ClientOptions options)
      : executor(executor),
        handler(std::move(handler)),
        transport(std::move(transport)),
        options(options),
        streamed(this->transport->delivery() == Delivery::Stream),
        notifications(options.notification_buffer, options.notification_buffer_max),
        outbound(options.max_outbound_bytes),
        background(std::move(executor)) {}

  // Constant after construction:
  const async::Executor executor;
  const std::shared_ptr<ClientHandler> handler;
  const std::unique_ptr<Transport> transport;
  const ClientOptions options;
  const bool streamed;  // requests go through the outbound queue too

  std::atomic<std::int64_t> next_id{0};
  // Set by the handshake, before the RunningClient exists; read-only after.
  std::optional<InitializeResult> peer;

  Mutex mutex;
  // Waiting tasks resume in place when their answer, their write or the end
  // comes: no sender of these is told or dropped under `mutex`.
  PendingRequests pending GUARDED_BY(mutex);
  NotificationQueue notifications GUARDED_BY(mutex);
  OutboundQueue outbound GUARDED_BY(mutex);
  std::optional<std::int64_t> initialize_id GUARDED_BY(mutex);
  // The initialize result has arrived: every notification is queued.
  bool initialized GUARDED_BY(mutex) = false;
  bool reader_done GUARDED_BY(mutex) = false;
  bool shutting_down GUARDED_BY(mutex) = false;
  bool closed GUARDED_BY(mutex) = false;  // the transport has been closed
  bool unread GUARDED_BY(mutex) = false;  // the server was stopped for what it did not read: `end` says so
  std::optional<ServiceError> end GUARDED_BY(mutex);  // why requests fail from now on
  std::optional<TransportError> end_cause GUARDED_BY(mutex);  // what the transport said when it ended
  async::TaskHandle reader_task GUARDED_BY(mutex);
  async::TaskHandle writer_task GUARDED_BY(mutex);
  async::TaskHandle dispatcher_task GUARDED_BY(mutex);

  // Short tasks of the session's own (closing the transport); each holds the
  // session until it ends.
  async::TaskSet background;

  async::Notifier reader_wake;    // room for notifications, or a request waits
  async::Notifier writer_wake;    // a message was queued
  async::Notifier dispatch_wake;  // a notification was queued, or reading ended
  async::Notifier closed_wake;

  // Removes a request from `pending` however its wait ends.
  struct PendingEntry {
    Session* session;
    std::int64_t id;
    ~PendingEntry() {
      std::optional<PendingRequests::Sender> unsent;  // released after the lock
      MutexLock lock(session->mutex);
      unsent = session->pending.take(id);
    }
  };

  static async::Task<Expected<json::Value, ServiceError>> request(std::shared_ptr<Session> self, std::string method,
                                                                  std::optional<json::Value> params,
                                                                  bool initialize = false) {
    const std::int64_t id = self->next_id.fetch_add(1, std::memory_order_relaxed);
    auto [sender, receiver] = async::oneshot<Reply>();
    {
      MutexLock lock(self->mutex);
      if (self->end) co_return unexpected(*self->end);
      if (initialize) self->initialize_id = id;
      self->pending.add(id, std::move(sender));
    }
    self->reader_wake.notify_one();
    PendingEntry entry{self.get(), id};
    auto text = encode_request(RequestId(id), method, params ? &*params : nullptr);
    bool abandoned = false;
    std::optional<std::uint64_t> queued;  // the message's ticket while its write is awaited
    std::optional<Reply> reply;
    try {
      Expected<void, TransportError> sent;
      if (self->streamed) {
        auto [signal, written] = async::oneshot<Written>();
        queued = self->queue_outgoing(OutboundMessage(Outgoing{std::move(text), RequestId(id)}, std::move(signal)));
        if (!queued) co_return unexpected(self->end_error());
        // Mostly written at once, in this turn.
        std::optional<std::optional<Written>> out = written.try_recv();
        if (!out) out = co_await written.recv();
        queued.reset();
        if (!*out) co_return unexpected(self->end_error());
        sent = std::move(**out);
      } else {
        sent = co_await self->transport->send(Outgoing{std::move(text), RequestId(id)});
      }
      if (!sent) co_return unexpected(self->send_error(std::move(sent.error())));
      reply = co_await receiver.recv(async::Resume::InPlace);
    } catch (const boost::system::system_error& error) {
      if (!is_aborted(error)) throw;
      abandoned = true;
    }
    if (abandoned) {
      // The caller gave up. A message still waiting for the writer is never
      // written; of any other the server is told, so that it can stop the
      // work (over HTTP too, where the POST may have reached it), never of
      // initialize.
      if (!(queued && self->withdraw(*queued)) && !initialize) self->send_cancelled(id);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!reply) co_return unexpected(self->end_error());
    if (!*reply) co_return unexpected(ServiceError::mcp(std::move(reply->error())));
    co_return std::move(**reply);
  }

  ServiceError end_error() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return end.value_or(ServiceError::transport_closed());
  }

  // How a failed send fails its request: with the reason the connection
  // ended for when it has (a send the library's own ending of the connection
  // cut short; over HTTP a request's send lasts until its answer).
  ServiceError send_error(TransportError error) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    if (shutting_down) return end.value_or(ServiceError::transport_closed());
    return ServiceError::transport_send(std::move(error));
  }

  // Takes back a message that still waits for the writer: true when it did,
  // false when it is being written or has been.
  bool withdraw(std::uint64_t ticket) EXCLUDES(mutex) {
    OutboundQueue::Withdrawal withdrawal;  // its signal released after the lock
    {
      MutexLock lock(mutex);
      withdrawal = outbound.withdraw(ticket);
    }
    return withdrawal.outcome == OutboundQueue::Withdrawn::Removed;
  }

  // Queues "notifications/cancelled" for request `id`.
  void send_cancelled(std::int64_t id) EXCLUDES(mutex) {
    json::Value params{{"requestId", id}, {"reason", "The request was cancelled"}};
    queue_outgoing(OutboundMessage(Outgoing{encode_notification("notifications/cancelled", &params), std::nullopt}));
  }

  // A notification, once it has been written.
  static async::Task<Expected<void, ServiceError>> notify(std::shared_ptr<Session> self, std::string method,
                                                          std::optional<json::Value> params) {
    auto [signal, written] = async::oneshot<Written>();
    const auto ticket = self->queue_outgoing(
        OutboundMessage(Outgoing{encode_notification(method, params ? &*params : nullptr), std::nullopt},
                        std::move(signal)));
    if (!ticket) co_return unexpected(self->end_error());
    std::optional<std::optional<Written>> out = written.try_recv();
    if (!out) out = co_await written.recv();
    if (!*out) co_return unexpected(self->end_error());
    if (!**out) co_return unexpected(self->send_error(std::move((**out).error())));
    co_return Expected<void, ServiceError>{};
  }

  // Queues a message for the writer, and gives its ticket; never waits. When
  // more than the bound would wait behind the message being written, the
  // server is reading nothing of what it is sent (while it may go on writing
  // requests faster than it reads their answers): the connection fails, as
  // it would if the server had closed. A message queued once the connection
  // is ending is dropped. Either way there is no ticket, and the message's
  // signal goes unsent.
  std::optional<std::uint64_t> queue_outgoing(OutboundMessage item) EXCLUDES(mutex) {
    OutboundQueue::Push pushed;
    std::optional<Outgoing> first;  // taken at once: nothing else was being written or waited
    {
      MutexLock lock(mutex);
      pushed = outbound.push(std::move(item));
      if (streamed && pushed.outcome == OutboundQueue::Pushed::Queued && !outbound.writing() &&
          outbound.waiting() == 1) {
        first = outbound.next();
      }
    }
    switch (pushed.outcome) {
      case OutboundQueue::Pushed::Queued:
        if (first) {
          write_at_once(std::move(*first));
        } else {
          // The writer, when idle, runs here until it waits again.
          writer_wake.notify_one();
        }
        return pushed.ticket;
      case OutboundQueue::Pushed::OverBound:
        fail_unread(fmt::format("the server does not read its input: more than {} wait to be written to it",
                                size_text(options.max_outbound_bytes)));
        return std::nullopt;
      case OutboundQueue::Pushed::Closed: return std::nullopt;
    }
    return std::nullopt;
  }

  // Writes the message taken as the next one in its pusher's turn when that
  // needs no wait (the usual message, which the pipe takes whole), else hands
  // it to the writer. Either way whatever was queued behind it meanwhile is
  // the writer's.
  void write_at_once(Outgoing message) EXCLUDES(mutex) {
    auto sent = transport->send_at_once(message);
    std::optional<WrittenSignal> signal;
    bool more = true;
    {
      MutexLock lock(mutex);
      if (sent) {
        signal = outbound.written();
        more = outbound.waiting() != 0;
      } else {
        outbound.put_back(std::move(message));
      }
    }
    if (sent && !*sent && !signal) QM_DEBUG(kClientTarget, "Failed to write to the server: {}", sent->error().to_string());
    if (signal) signal->send(std::move(*sent));
    if (more) writer_wake.notify_one();
  }

  // The server reads nothing: its calls in flight and later ones fail with
  // `reason`, and it is stopped as on an ordinary stop.
  void fail_unread(const std::string& reason) EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      if (shutting_down) return;
      if (!end) {
        end = ServiceError::mcp(ErrorData{kInternalError, reason, std::nullopt});
        unread = true;
      }
    }
    QM_WARN(kClientTarget, "Stopping a server that {}", reason.substr(std::string_view("the server ").size()));
    begin_shutdown();
  }

  // Writes what was queued, one message at a time, in order.
  static async::Task<void> write_loop(std::shared_ptr<Session> self) {
    for (;;) {
      std::optional<Outgoing> next;
      {
        MutexLock lock(self->mutex);
        next = self->outbound.next();
      }
      if (!next) {
        // Woken in place by a push: the message is written in its pusher's turn.
        co_await self->writer_wake.wait(async::Resume::InPlace);
        continue;
      }
      auto sent = co_await self->transport->send(std::move(*next));
      if (!sent && sent.error().kind() == TransportError::Kind::Unread) {
        self->fail_unread("the server does not read its input: " + sent.error().message());
        co_return;
      }
      std::optional<WrittenSignal> signal;
      {
        MutexLock lock(self->mutex);
        signal = self->outbound.written();
      }
      if (!sent && !signal) QM_DEBUG(kClientTarget, "Failed to write to the server: {}", sent.error().to_string());
      if (signal) signal->send(std::move(sent));
    }
  }

  // The message loop: reads, routes answers to their requests, queues the
  // answers to the server's requests and queues its notifications. It waits
  // for nothing but the server, and for room for notifications.
  static async::Task<void> read_loop(std::shared_ptr<Session> self) {
    struct Finish {
      Session* session;
      std::optional<TransportError> cause;
      ~Finish() { session->finish_reading(std::move(cause)); }
    } finish{self.get(), std::nullopt};
    for (;;) {
      for (;;) {
        {
          MutexLock lock(self->mutex);
          if (self->shutting_down) co_return;
          if (self->notifications.has_room() || !self->pending.empty()) break;
        }
        co_await self->reader_wake.wait();
      }
      auto next = co_await self->transport->receive();
      if (!next) {
        finish.cause = std::move(next.error());
        co_return;
      }
      if (!*next) co_return;
      if ((*next)->is_array()) {
        // A batch (2025-03-26): its messages one by one.
        for (auto& element : (*next)->get_ref<json::Array&>()) self->handle(std::move(element));
      } else {
        self->handle(std::move(**next));
      }
    }
  }

  void handle(json::Value value) {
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

  void route_response(Response response) {
    const auto* id = std::get_if<std::int64_t>(&response.id);
    std::optional<PendingRequests::Sender> sender;
    if (id) {
      MutexLock lock(mutex);
      sender = pending.take(*id);
      if (sender && initialize_id == *id && response.outcome) initialized = true;
    }
    if (!sender) {
      QM_DEBUG(kClientTarget, "Ignoring a response to an unknown request {}", to_string(response.id));
      return;
    }
    sender->send(std::move(response.outcome));
  }

  // The answers a client gives that declares no capability.
  void answer(Request request) {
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
    queue_outgoing(OutboundMessage(Outgoing{std::move(text), std::nullopt}));
  }

  void queue_notification(Notification notification) {
    NotificationQueue::Offer offer = NotificationQueue::Offer::Queued;
    {
      MutexLock lock(mutex);
      // Before the initialize result only log messages reach the handler.
      if (!initialized && notification.method != "notifications/message") return;
      offer = notifications.push(std::move(notification));
    }
    switch (offer) {
      case NotificationQueue::Offer::Queued: dispatch_wake.notify_one(); return;
      case NotificationQueue::Offer::DroppedFirst:
        QM_WARN(kClientTarget, "Dropping notifications from the server: {} are waiting for the handler",
                options.notification_buffer_max);
        return;
      case NotificationQueue::Offer::Dropped: return;
    }
  }

  // Feeds the handler, one notification at a time, in arrival order.
  static async::Task<void> dispatch_loop(std::shared_ptr<Session> self) {
    for (;;) {
      std::optional<Notification> next;
      {
        MutexLock lock(self->mutex);
        next = self->notifications.next();
        if (!next && self->reader_done) co_return;
      }
      if (!next) {
        co_await self->dispatch_wake.wait();
        continue;
      }
      self->reader_wake.notify_one();
      try {
        co_await self->deliver(std::move(*next));
      } catch (const boost::system::system_error& error) {
        if (is_aborted(error)) throw;
        QM_ERROR(kClientTarget, "A notification handler failed: {}", error.what());
      } catch (const std::exception& error) {
        QM_ERROR(kClientTarget, "A notification handler failed: {}", error.what());
      }
    }
  }

  async::Task<void> deliver(Notification notification) {
    const std::string& method = notification.method;
    json::Value params = notification.params ? std::move(*notification.params) : json::Value();
    if (method == "notifications/tools/list_changed") {
      co_await handler->on_tool_list_changed();
    } else if (method == "notifications/prompts/list_changed") {
      co_await handler->on_prompt_list_changed();
    } else if (method == "notifications/resources/list_changed") {
      co_await handler->on_resource_list_changed();
    } else if (method == "notifications/resources/updated") {
      if (params.is_object() && optional_text(params, "uri")) co_await handler->on_resource_updated(std::move(params));
    } else if (method == "notifications/cancelled") {
      if (params.is_object()) co_await handler->on_cancelled(std::move(params));
    } else if (method == "notifications/progress") {
      if (params.is_object() && params.contains("progressToken") && params.contains("progress") &&
          params["progress"].is_number()) {
        co_await handler->on_progress(std::move(params));
      }
    } else if (method == "notifications/message") {
      if (params.is_object()) co_await handler->on_logging_message(std::move(params));
    }
  }

  void finish_reading(std::optional<TransportError> cause) {
    PendingRequests::Table dropped;  // released after the lock: a waiting request may resume at once
    {
      MutexLock lock(mutex);
      reader_done = true;
      if (!end) end = ServiceError::transport_closed();
      if (!end_cause) end_cause = std::move(cause);
      dropped = pending.drain();  // waiting requests read `end`
    }
    dispatch_wake.notify_one();
    begin_shutdown();
  }

  // Ends the connection once: waiting requests and writes fail, the writer
  // stops at once (a message it was writing is cut short, and the server's
  // input closed after it), the transport is closed in a task of its own, and
  // the reader is stopped after it.
  void begin_shutdown() {
    PendingRequests::Table dropped;      // released after the lock
    std::vector<WrittenSignal> unsent;  // the same
    {
      MutexLock lock(mutex);
      if (shutting_down) return;
      shutting_down = true;
      if (!end) end = ServiceError::transport_closed();
      dropped = pending.drain();
      unsent = outbound.drain();
      writer_task.abort();
    }
    reader_wake.notify_one();
    dispatch_wake.notify_one();
    // The session's own task: it holds the session until the transport is closed.
    background.spawn(close_transport(shared_from_this()), "mcp client close");
  }

  static async::Task<void> close_transport(std::shared_ptr<Session> self) {
    co_await self->transport->close();
    {
      MutexLock lock(self->mutex);
      // A receive that the closed transport did not end (an output still held
      // open by some other process) ends here.
      self->reader_task.abort();
      self->closed = true;
    }
    self->closed_wake.notify_one();
  }

  // The owner has let go: stop feeding the handler and close.
  void release() {
    {
      MutexLock lock(mutex);
      dispatcher_task.abort();
    }
    begin_shutdown();
  }

  static async::Task<void> release_and_wait(std::shared_ptr<Session> self) {
    self->release();
    for (;;) {
      {
        MutexLock lock(self->mutex);
        if (self->closed) co_return;
      }
      co_await self->closed_wake.wait();
    }
  }

  template <class Item>
  static async::Task<Expected<Page<Item>, ServiceError>> list_page(std::shared_ptr<Session> self, std::string method,
                                                                   const char* key,
                                                                   std::optional<std::string> cursor) {
    std::optional<json::Value> params;
    if (cursor) params = json::Value{{"cursor", std::move(*cursor)}};
    auto result = co_await request(self, method, std::move(params));
    if (!result) co_return unexpected(std::move(result.error()));
    auto items = result->is_object() ? result->find(key) : result->end();
    if (!result->is_object() || items == result->end() || !items->is_array()) {
      QM_DEBUG(kClientTarget, "The {} result has no \"{}\" array", method, key);
      co_return unexpected(ServiceError::unexpected_response());
    }
    Page<Item> page;
    auto read = items_from_json<Item>(std::move(*items));
    if (!read) {
      QM_DEBUG(kClientTarget, "Unreadable {} result: {}", method, read.error());
      co_return unexpected(ServiceError::unexpected_response());
    }
    page.items = std::move(*read);
    if (auto next = result->find("nextCursor"); next != result->end() && !next->is_null()) {
      if (!next->is_string()) co_return unexpected(ServiceError::unexpected_response());
      page.next_cursor = next->template get<std::string>();
    }
    co_return page;
  }

  template <class Item>
  static async::Task<Expected<std::vector<Item>, ServiceError>> list_all(std::shared_ptr<Session> self,
                                                                         std::string method, const char* key) {
    std::vector<Item> all;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    for (std::size_t pages = 0;; ++pages) {
      if (pages == self->options.max_list_pages) {
        co_return unexpected(
            ServiceError::invalid_paging(fmt::format("more than {} pages", self->options.max_list_pages)));
      }
      auto page = co_await list_page<Item>(self, method, key, std::move(cursor));
      if (!page) co_return unexpected(std::move(page.error()));
      for (auto& item : page->items) all.push_back(std::move(item));
      if (!page->next_cursor) co_return all;
      if (!seen.insert(*page->next_cursor).second) {
        co_return unexpected(
            ServiceError::invalid_paging("the server repeated the cursor " + debug_quote(*page->next_cursor)));
      }
      cursor = std::move(page->next_cursor);
    }
  }

  // A result that must be an object holding `key` as an array.
  static async::Task<Expected<json::Value, ServiceError>> typed(async::Task<Expected<json::Value, ServiceError>> call,
                                                                const char* key) {
    auto result = co_await std::move(call);
    if (!result) co_return result;
    if (!result->is_object() || (key && !(result->contains(key) && (*result)[key].is_array()))) {
      co_return unexpected(ServiceError::unexpected_response());
    }
    co_return result;
  }
};

RunningClient::RunningClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

RunningClient::~RunningClient() { session_->release(); }

const InitializeResult* RunningClient::peer_info() const { return session_->peer ? &*session_->peer : nullptr; }

const std::shared_ptr<ClientHandler>& RunningClient::handler() const { return session_->handler; }

async::Task<Expected<json::Value, ServiceError>> RunningClient::request(std::string method,
                                                                        std::optional<json::Value> params) {
  return Session::request(session_, std::move(method), std::move(params));
}

async::Task<Expected<void, ServiceError>> RunningClient::notify(std::string method, std::optional<json::Value> params) {
  return Session::notify(session_, std::move(method), std::move(params));
}

namespace {

// {"name": name[, "arguments": arguments]}, the values moved in (an
// initializer list would copy them).
json::Value named_params(std::string_view key, std::string name, std::optional<json::Value> arguments) {
  json::Value params(json::Value::value_t::object);
  auto& members = params.get_ref<json::Object&>();
  members.emplace(key, std::move(name));
  if (arguments) members.emplace("arguments", std::move(*arguments));
  return params;
}

}  // namespace

async::Task<Expected<json::Value, ServiceError>> RunningClient::call_tool(std::string name, json::Value arguments) {
  return Session::typed(
      Session::request(session_, "tools/call", named_params("name", std::move(name), std::move(arguments))), nullptr);
}

async::Task<Expected<json::Value, ServiceError>> RunningClient::get_prompt(std::string name,
                                                                           std::optional<json::Value> arguments) {
  return Session::typed(
      Session::request(session_, "prompts/get", named_params("name", std::move(name), std::move(arguments))),
      "messages");
}

async::Task<Expected<json::Value, ServiceError>> RunningClient::read_resource(std::string uri) {
  return Session::typed(
      Session::request(session_, "resources/read", named_params("uri", std::move(uri), std::nullopt)), "contents");
}

async::Task<Expected<Page<Tool>, ServiceError>> RunningClient::list_tools(std::optional<std::string> cursor) {
  return Session::list_page<Tool>(session_, "tools/list", "tools", std::move(cursor));
}

async::Task<Expected<Page<Prompt>, ServiceError>> RunningClient::list_prompts(std::optional<std::string> cursor) {
  return Session::list_page<Prompt>(session_, "prompts/list", "prompts", std::move(cursor));
}

async::Task<Expected<Page<Resource>, ServiceError>> RunningClient::list_resources(std::optional<std::string> cursor) {
  return Session::list_page<Resource>(session_, "resources/list", "resources", std::move(cursor));
}

async::Task<Expected<Page<ResourceTemplate>, ServiceError>> RunningClient::list_resource_templates(
    std::optional<std::string> cursor) {
  return Session::list_page<ResourceTemplate>(session_, "resources/templates/list", "resourceTemplates",
                                              std::move(cursor));
}

async::Task<Expected<std::vector<Tool>, ServiceError>> RunningClient::list_all_tools() {
  return Session::list_all<Tool>(session_, "tools/list", "tools");
}

async::Task<Expected<std::vector<Prompt>, ServiceError>> RunningClient::list_all_prompts() {
  return Session::list_all<Prompt>(session_, "prompts/list", "prompts");
}

async::Task<Expected<std::vector<Resource>, ServiceError>> RunningClient::list_all_resources() {
  return Session::list_all<Resource>(session_, "resources/list", "resources");
}

async::Task<Expected<std::vector<ResourceTemplate>, ServiceError>> RunningClient::list_all_resource_templates() {
  return Session::list_all<ResourceTemplate>(session_, "resources/templates/list", "resourceTemplates");
}

void RunningClient::cancel(std::optional<std::string> reason) {
  {
    MutexLock lock(session_->mutex);
    if (!session_->end) session_->end = ServiceError::cancelled(std::move(reason));
  }
  session_->begin_shutdown();
}

bool RunningClient::is_closed() const {
  MutexLock lock(session_->mutex);
  return session_->end.has_value();
}

namespace {

InitializeError initialize_error(const ServiceError& error, const RunningClient::Session& session,
                                 std::optional<TransportError> end_cause) {
  const std::string transport(session.transport->kind());
  switch (error.kind()) {
    case ServiceError::Kind::TransportSend:
      return InitializeError::transport_send(InitializeError::Step::SendInitialize, transport,
                                             *error.transport_error());
    case ServiceError::Kind::TransportClosed: return InitializeError::connection_closed(transport, std::move(end_cause));
    case ServiceError::Kind::Mcp: return InitializeError::server(*error.error_data());
    case ServiceError::Kind::Cancelled: return InitializeError::cancelled();
    default: return InitializeError::unexpected_response(error.to_string());
  }
}

// initialize, its result, notifications/initialized.
async::Task<Expected<void, InitializeError>> handshake(std::shared_ptr<RunningClient::Session> session) {
  using Session = RunningClient::Session;
  const auto limit = session->options.initialize_timeout;
  auto answer = co_await async::with_timeout(
      Session::request(session, "initialize", session->handler->client_info(), true), limit);
  if (!answer) co_return unexpected(InitializeError::timeout(limit));
  if (!*answer) {
    std::optional<TransportError> cause;
    bool unread = false;
    {
      MutexLock lock(session->mutex);
      cause = session->end_cause;
      unread = session->unread;
    }
    if (unread && answer->error().error_data()) {
      // Not the server's answer: the connection was ended for what it did not read.
      const std::string& reason = answer->error().error_data()->message;
      co_return unexpected(InitializeError::connection_closed(std::string(session->transport->kind()),
                                                              TransportError(TransportError::Kind::Limit, reason)));
    }
    co_return unexpected(initialize_error(answer->error(), *session, std::move(cause)));
  }
  auto result = InitializeResult::from_json(std::move(**answer));
  if (!result) co_return unexpected(InitializeError::unexpected_response(result.error()));
  if (!is_supported_protocol_version(result->protocol_version)) {
    co_return unexpected(InitializeError::unsupported_version(result->protocol_version));
  }
  session->peer = std::move(*result);
  session->transport->on_initialized(session->peer->protocol_version);

  auto sent = co_await Session::notify(session, "notifications/initialized", std::nullopt);
  if (!sent) {
    if (const auto* cause = sent.error().transport_error()) {
      co_return unexpected(InitializeError::transport_send(InitializeError::Step::SendInitialized,
                                                           std::string(session->transport->kind()), *cause));
    }
    co_return unexpected(initialize_error(sent.error(), *session, std::nullopt));
  }
  co_return Expected<void, InitializeError>{};
}

}  // namespace

async::Task<Expected<std::shared_ptr<RunningClient>, InitializeError>> serve_client(
    std::shared_ptr<ClientHandler> handler, std::unique_ptr<Transport> transport, ClientOptions options) {
  using Session = RunningClient::Session;
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, std::move(handler), std::move(transport), options);
  // Started outside the lock: a task may run at once on this thread and take it.
  auto reader = async::spawn(executor, Session::read_loop(session), "mcp client reader");
  auto writer = async::spawn(executor, Session::write_loop(session), "mcp client writer");
  auto dispatcher = async::spawn(executor, Session::dispatch_loop(session), "mcp client notifications");
  {
    MutexLock lock(session->mutex);
    session->reader_task = std::move(reader);
    session->writer_task = std::move(writer);
    session->dispatcher_task = std::move(dispatcher);
  }
  // Abandoned part-way (the caller's task cancelled): whatever was started goes.
  struct Abandon {
    std::shared_ptr<Session> session;
    ~Abandon() {
      if (session) session->release();
    }
  } abandon{session};

  auto done = co_await handshake(session);
  abandon.session.reset();
  if (!done) {
    co_await Session::release_and_wait(session);
    co_return unexpected(std::move(done.error()));
  }
  co_return std::make_shared<RunningClient>(std::move(session));
}

}  // namespace qm::mcp
