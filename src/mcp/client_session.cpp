/*
 * Carries a connection from its three tasks and the handshake through its requests to its end. A
 * request registers a one-shot sender in `pending` under the lock, hands its message to the writer
 * or the transport, and then waits for the reply or for the sender to be dropped. The ways a
 * connection ends meet in begin_shutdown(), which acts once, drops the waiting senders and closes
 * the transport in a background task. The code here sets `end` only while it is empty, so the
 * first reason is the one that requests report.
 */
#include "mcp/client_session.hpp"

#include "core/async/oneshot.hpp"
#include "core/log.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <vector>

#define QM_LOG_MODULE_PATH "qm_mcp::client_session"

namespace qm::mcp {

namespace {

// Removes a request from `pending` however its wait ends.
struct PendingEntry {
  // A plain pointer is enough: the entry is a local of request(), whose `self` parameter outlives
  // it.
  RunningClient::Session* session;
  std::int64_t id;
  ~PendingEntry() {
    std::optional<PendingRequests::Sender> unsent;  // released after the lock
    // Declared after `unsent` and so destroyed before it, which is what releases the lock first.
    MutexLock lock(session->mutex);
    unsent = session->pending.take(id);
  }
};

// Translates the failure of a handshake message. `end_cause` matters only for a closed transport,
// and TransportSend is reported as a failure to send initialize, so a caller that was sending
// something else has to handle that case itself.
InitializeError initialize_error(const ServiceError& error, const RunningClient::Session& session,
                                 std::optional<TransportError> end_cause) {
  const std::string transport(session.transport->kind());
  switch (error.kind()) {
    case ServiceError::Kind::TransportSend:
      return InitializeError::transport_send(InitializeError::Step::SendInitialize, transport,
                                             *error.transport_error());
    case ServiceError::Kind::TransportClosed:
      return InitializeError::connection_closed(transport, std::move(end_cause));
    case ServiceError::Kind::Mcp: return InitializeError::server(*error.error_data());
    case ServiceError::Kind::Cancelled: return InitializeError::cancelled();
    // The remaining kinds have no handshake error of their own and keep only their text.
    default: return InitializeError::unexpected_response(error.to_string());
  }
}

}  // namespace

// `streamed` reads this->transport because the parameter of that name has been moved from by then.
// The initializers run in the order the members are declared, so `transport` must stay declared
// before `streamed`, and `executor`, copied first, before `background`, which takes the parameter
// by move.
RunningClient::Session::Session(async::Executor executor, std::shared_ptr<ClientHandler> handler,
                                std::unique_ptr<Transport> transport, ClientOptions options)
    : executor(executor),
      handler(std::move(handler)),
      transport(std::move(transport)),
      options(options),
      streamed(this->transport->delivery() == Delivery::Stream),
      notifications(options.notification_buffer, options.notification_buffer_max),
      outbound(options.max_outbound_bytes),
      background(std::move(executor)),
      reader(*this),
      writer(*this),
      dispatcher(*this) {}

void RunningClient::Session::start() {
  auto self = shared_from_this();
  // Started outside the lock: a task may run at once on this thread and take it.
  auto read = async::spawn(executor, SessionReader::run(self), "mcp client reader");
  auto write = async::spawn(executor, SessionWriter::run(self), "mcp client writer");
  auto dispatch = async::spawn(executor, SessionDispatcher::run(self), "mcp client notifications");
  MutexLock lock(mutex);
  // The handles are stored under the lock because release(), begin_shutdown() and
  // close_transport() abort the tasks through them from other places.
  reader_task = std::move(read);
  writer_task = std::move(write);
  dispatcher_task = std::move(dispatch);
}

async::Task<Expected<void, InitializeError>> RunningClient::Session::handshake(std::shared_ptr<Session> self) {
  const auto limit = self->options.initialize_timeout;
  // Two results are nested: the outer one fails when the time is up, the inner one when the
  // request fails. The limit covers initialize and its answer, not the notification sent later.
  // The flag `true` makes request() record the id and send no cancellation if the wait is given
  // up.
  auto answer = co_await async::with_timeout(request(self, "initialize", self->handler->client_info(), true), limit);
  if (!answer) co_return unexpected(InitializeError::timeout(limit));
  if (!*answer) {
    std::optional<TransportError> cause;
    bool stopped_unread = false;
    {
      // Both are copied in one locked section, as the reader's end and fail_unread() write them
      // under the same lock.
      MutexLock lock(self->mutex);
      cause = self->end_cause;
      stopped_unread = self->unread;
    }
    // An error with error data can come from the server or from fail_unread(), which uses the same
    // kind. Without the `unread` flag the second would be reported as the server's own reply to
    // initialize.
    if (stopped_unread && answer->error().error_data()) {
      // Not the server's answer: the connection was ended as it took no more input.
      const std::string& reason = answer->error().error_data()->message;
      co_return unexpected(InitializeError::connection_closed(std::string(self->transport->kind()),
                                                              TransportError(TransportError::Kind::Limit, reason)));
    }
    co_return unexpected(initialize_error(answer->error(), *self, std::move(cause)));
  }
  auto result = InitializeResult::from_json(std::move(**answer));
  if (!result) co_return unexpected(InitializeError::unexpected_response(result.error()));
  // Checked before anything is stored, so the transport is not told of an unsupported version.
  if (!is_supported_protocol_version(result->protocol_version)) {
    co_return unexpected(InitializeError::unsupported_version(result->protocol_version));
  }
  self->peer = std::move(*result);
  // Called before the next message is sent, so the transport knows the agreed version by then. The
  // version is read from `peer` because `result` has just been moved from.
  self->transport->on_initialized(self->peer->protocol_version);

  auto sent = co_await notify(self, "notifications/initialized", std::nullopt);
  if (!sent) {
    // Handled here because initialize_error() would name the wrong step, SendInitialize, for a
    // failed send.
    if (const auto* cause = sent.error().transport_error()) {
      co_return unexpected(InitializeError::transport_send(InitializeError::Step::SendInitialized,
                                                           std::string(self->transport->kind()), *cause));
    }
    co_return unexpected(initialize_error(sent.error(), *self, std::nullopt));
  }
  co_return Expected<void, InitializeError>{};
}

async::Task<Expected<json::Value, ServiceError>> RunningClient::Session::request(std::shared_ptr<Session> self,
                                                                                 std::string method,
                                                                                 std::optional<json::Value> params,
                                                                                 bool initialize) {
  // Relaxed order is enough, as the ids only have to differ. They start at 0: the first request
  // gets 0, the next 1.
  const std::int64_t id = self->next_id.fetch_add(1, std::memory_order_relaxed);
  auto [sender, receiver] = async::oneshot<Reply>();
  {
    MutexLock lock(self->mutex);
    // The check and the add share one locked section. Otherwise a shutdown could drain `pending`
    // between them, and this request would wait for a reply that nobody can deliver. Adding before
    // the send also means that a quick answer finds its entry.
    if (self->end) co_return unexpected(*self->end);
    if (initialize) self->initialize_id = id;
    self->pending.add(id, std::move(sender));
  }
  // A reader that has paused on a full notification queue must go on reading now that an answer is
  // awaited.
  self->reader.wake();
  PendingEntry entry{self.get(), id};
  auto text = encode_request(RequestId(id), method, params ? &*params : nullptr);
  bool abandoned = false;
  std::optional<std::uint64_t> queued;  // the message's ticket while its write is awaited
  std::optional<Reply> reply;
  try {
    Expected<void, TransportError> sent;
    if (self->streamed) {
      auto [signal, written] = async::oneshot<Written>();
      queued = self->writer.queue(OutboundMessage(Outgoing{std::move(text), RequestId(id)}, std::move(signal)));
      if (!queued) co_return unexpected(self->end_error());
      // Mostly written at once, in this turn.
      std::optional<std::optional<Written>> out = written.try_recv();
      if (!out) out = co_await written.recv();
      // The write has its outcome, so there is nothing left to withdraw. If the caller gives up
      // after this point, the empty ticket leads to a cancellation notice instead.
      queued.reset();
      // The outer optional says whether there is an outcome yet, the inner one whether the signal
      // was told or dropped. Shutdown drops the signals it drains from the queue, and the reason
      // is then in `end`.
      if (!*out) co_return unexpected(self->end_error());
      sent = std::move(**out);
    } else {
      sent = co_await self->transport->send(Outgoing{std::move(text), RequestId(id)});
    }
    if (!sent) co_return unexpected(self->send_error(std::move(sent.error())));
    reply = co_await receiver.recv(async::Resume::InPlace);
  } catch (const boost::system::system_error& error) {
    // Only operation_aborted counts as the caller giving up; other errors travel on unchanged.
    // PendingEntry removes the request in both cases.
    if (error.code() != boost::asio::error::operation_aborted) throw;
    abandoned = true;
  }
  if (abandoned) {
    // The caller gave up. A message still waiting for the writer is never
    // written; of any other the server is told, so that it can stop the
    // work (over HTTP too, where the POST may have reached it), never of
    // initialize.
    if (!(queued && self->writer.withdraw(*queued)) && !initialize) self->send_cancelled(id);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // An empty reply means that the sender was dropped without an answer, as happens when the
  // connection's end drains `pending`.
  if (!reply) co_return unexpected(self->end_error());
  if (!*reply) co_return unexpected(ServiceError::mcp(std::move(reply->error())));
  co_return std::move(**reply);
}

// Goes through the writer's queue over HTTP too, unlike a request. A caller that gives up its wait
// does not withdraw the message.
async::Task<Expected<void, ServiceError>> RunningClient::Session::notify(std::shared_ptr<Session> self,
                                                                         std::string method,
                                                                         std::optional<json::Value> params) {
  auto [signal, written] = async::oneshot<Written>();
  const auto ticket = self->writer.queue(OutboundMessage(
      Outgoing{encode_notification(method, params ? &*params : nullptr), std::nullopt}, std::move(signal)));
  if (!ticket) co_return unexpected(self->end_error());
  std::optional<std::optional<Written>> out = written.try_recv();
  if (!out) out = co_await written.recv();
  if (!*out) co_return unexpected(self->end_error());
  if (!**out) co_return unexpected(self->send_error(std::move((**out).error())));
  co_return Expected<void, ServiceError>{};
}

ServiceError RunningClient::Session::end_error() {
  MutexLock lock(mutex);
  return end.value_or(ServiceError::transport_closed());
}

ServiceError RunningClient::Session::send_error(TransportError error) {
  MutexLock lock(mutex);
  // Once the shutdown has begun, a failed send is taken as its consequence: a POST cut short by
  // cancel() reports the cancellation, not the transport's error.
  if (shutting_down) return end.value_or(ServiceError::transport_closed());
  return ServiceError::transport_send(std::move(error));
}

// Nobody waits for this message: it carries no signal, and a refusal by the queue is ignored. For
// request 7 the params hold "requestId": 7.
void RunningClient::Session::send_cancelled(std::int64_t id) {
  json::Value params{{"requestId", id}, {"reason", "The request was cancelled"}};
  writer.queue(OutboundMessage(Outgoing{encode_notification("notifications/cancelled", &params), std::nullopt}));
}

void RunningClient::Session::fail_unread(const std::string& why) {
  {
    MutexLock lock(mutex);
    if (shutting_down) return;
    // `unread` is set only together with this `end`, so the handshake does not mistake an earlier
    // reason for this one.
    if (!end) {
      end = ServiceError::mcp(ErrorData{kInternalError, "the server does not read its input: " + why, std::nullopt});
      unread = true;
    }
  }
  if (options.server_name.empty()) {
    QM_WARN(kClientTarget, "Stopping a server that does not read its input: {}", why);
  } else {
    QM_WARN(kClientTarget, "Stopping server {}, which does not read its input: {}", options.server_name, why);
  }
  begin_shutdown();
}

void RunningClient::Session::finish_reading(std::optional<TransportError> cause) {
  PendingRequests::Table dropped;  // released after the lock: a waiting request may resume at once
  {
    MutexLock lock(mutex);
    reader_done = true;
    // Set before the drained senders are released, because the requests they resume read their
    // reason from `end`.
    if (!end) end = ServiceError::transport_closed();
    if (!end_cause) end_cause = std::move(cause);
    dropped = pending.drain();  // waiting requests read `end`
  }
  // Needed although begin_shutdown() wakes the dispatcher too: that call returns early when a
  // shutdown is already under way, and the dispatcher would not learn of `reader_done`.
  dispatcher.wake();
  begin_shutdown();
}

void RunningClient::Session::begin_shutdown() {
  PendingRequests::Table dropped;      // released after the lock
  std::vector<WrittenSignal> unsent;  // the same
  {
    MutexLock lock(mutex);
    // Makes later calls harmless, so cancel(), release(), fail_unread() and the reader's end may
    // come in any order or together.
    if (shutting_down) return;
    shutting_down = true;
    if (!end) end = ServiceError::transport_closed();
    dropped = pending.drain();
    unsent = outbound.drain();
    writer_task.abort();
  }
  // `shutting_down` is already set, so a woken task finds it. The drained senders and signals are
  // destroyed only when the function returns, after the closing task has been spawned.
  reader.wake();
  dispatcher.wake();
  // The session's own task: it holds the session until the transport is closed.
  background.spawn(close_transport(shared_from_this()), "mcp client close");
}

async::Task<void> RunningClient::Session::close_transport(std::shared_ptr<Session> self) {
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

// The dispatcher is aborted even when a shutdown has already begun, for example by cancel(), which
// leaves that task running.
void RunningClient::Session::release() {
  {
    MutexLock lock(mutex);
    dispatcher_task.abort();
  }
  begin_shutdown();
}

// Waits on the `closed` flag and not on the wake-up itself, so a connection that is already closed
// returns at once and an early wake-up just repeats the check.
async::Task<void> RunningClient::Session::release_and_wait(std::shared_ptr<Session> self) {
  self->release();
  for (;;) {
    {
      MutexLock lock(self->mutex);
      if (self->closed) co_return;
    }
    co_await self->closed_wake.wait();
  }
}

}  // namespace qm::mcp
