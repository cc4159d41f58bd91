// The shared state of one client connection (RunningClient::Session): the
// transport, the lock and what it guards, the handshake and the connection's
// end. Held by the RunningClient, by the session's three tasks and by every
// request in flight. Inside the library only (mcp/client_service.cpp).
//
// Three tasks of the session's own, each a unit of its own file, none of
// which holds the lock across a wait:
//  - the reader (session_reader.hpp) reads the server's messages and never
//    waits for a write;
//  - the writer (session_writer.hpp) writes the queued messages one at a
//    time in the order they were queued;
//  - the dispatcher (session_dispatcher.hpp) feeds the handler.
// Over a stream (a pipe) every message goes through the writer's queue,
// requests too, so that no caller ever waits on the server's input: one that
// finds nothing else being written or waiting, and the pipe room for it
// whole, is written in its sender's turn without a wait; any other is the
// writer's task's. Over exchanges (HTTP) a request is sent by its caller, as
// its send lasts until its answer.
//
// Every queue of the session is a value without a lock of its own
// (PendingRequests, NotificationQueue, OutboundQueue): the session's one
// lock guards them and the connection's state. Waiting tasks resume in place
// when their answer, their write or the end comes, so no sender of these is
// told or dropped under the lock.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "core/mutex.hpp"
#include "mcp/client_service.hpp"
#include "mcp/notification_queue.hpp"
#include "mcp/outbound_queue.hpp"
#include "mcp/pending_requests.hpp"
#include "mcp/session_dispatcher.hpp"
#include "mcp/session_reader.hpp"
#include "mcp/session_writer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

// The log target of the client service.
inline constexpr std::string_view kClientTarget = "mcp:client";

struct RunningClient::Session : std::enable_shared_from_this<RunningClient::Session> {
  Session(async::Executor executor, std::shared_ptr<ClientHandler> handler, std::unique_ptr<Transport> transport,
          ClientOptions options);

  // Starts the reader, the writer and the dispatcher. REQUIRES: called once,
  // from the session's shared_ptr, outside the lock.
  void start();

  // initialize, its result, notifications/initialized.
  static async::Task<Expected<void, InitializeError>> handshake(std::shared_ptr<Session> self);

  // One request and its answer.
  static async::Task<Expected<json::Value, ServiceError>> request(std::shared_ptr<Session> self, std::string method,
                                                                  std::optional<json::Value> params,
                                                                  bool initialize = false);
  // A notification, once it has been written.
  static async::Task<Expected<void, ServiceError>> notify(std::shared_ptr<Session> self, std::string method,
                                                          std::optional<json::Value> params);

  // Why requests fail once the connection has ended.
  ServiceError end_error() EXCLUDES(mutex);
  // How a failed send fails its request: with the reason the connection
  // ended for when it has (a send the library's own ending of the connection
  // cut short; over HTTP a request's send lasts until its answer).
  ServiceError send_error(TransportError error) EXCLUDES(mutex);

  // The server takes nothing more of its input (it reads nothing of it, or
  // has closed it): its calls in flight and later ones fail with "the server
  // does not read its input: {why}", and it is stopped as on an ordinary stop.
  void fail_unread(const std::string& why) EXCLUDES(mutex);
  // The reader has ended, `cause` what the transport said if anything.
  void finish_reading(std::optional<TransportError> cause) EXCLUDES(mutex);
  // Ends the connection once: waiting requests and writes fail, the writer
  // stops at once (a message it was writing is cut short, and the server's
  // input closed after it), the transport is closed in a task of its own, and
  // the reader is stopped after it.
  void begin_shutdown() EXCLUDES(mutex);
  // The owner has let go: stop feeding the handler and close.
  void release() EXCLUDES(mutex);
  static async::Task<void> release_and_wait(std::shared_ptr<Session> self);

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
  PendingRequests pending GUARDED_BY(mutex);
  NotificationQueue notifications GUARDED_BY(mutex);
  OutboundQueue outbound GUARDED_BY(mutex);
  std::optional<std::int64_t> initialize_id GUARDED_BY(mutex);
  // The initialize result has arrived: every notification is queued.
  bool initialized GUARDED_BY(mutex) = false;
  bool reader_done GUARDED_BY(mutex) = false;
  bool shutting_down GUARDED_BY(mutex) = false;
  bool closed GUARDED_BY(mutex) = false;  // the transport has been closed
  bool unread GUARDED_BY(mutex) = false;  // the server was stopped as it took no more input: `end` says so
  std::optional<ServiceError> end GUARDED_BY(mutex);  // why requests fail from now on
  std::optional<TransportError> end_cause GUARDED_BY(mutex);  // what the transport said when it ended
  async::TaskHandle reader_task GUARDED_BY(mutex);
  async::TaskHandle writer_task GUARDED_BY(mutex);
  async::TaskHandle dispatcher_task GUARDED_BY(mutex);

  // Short tasks of the session's own (closing the transport); each holds the
  // session until it ends.
  async::TaskSet background;
  async::Notifier closed_wake;

  // The three tasks' units: their code and their wake-ups.
  SessionReader reader;
  SessionWriter writer;
  SessionDispatcher dispatcher;

 private:
  static async::Task<void> close_transport(std::shared_ptr<Session> self);
  // Queues "notifications/cancelled" for request `id`.
  void send_cancelled(std::int64_t id) EXCLUDES(mutex);
};

}  // namespace qm::mcp
