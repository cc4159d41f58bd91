// SessionReader: the reader of a client session (mcp/client_session.hpp),
// its message loop. It reads the server's messages, routes answers to their
// requests, queues the answers to the server's own requests for the writer
// and its notifications for the dispatcher. It waits for nothing but the
// server, and for room for notifications: while the notification queue is
// full and no request waits for an answer it stops reading (back-pressure on
// the server); while a request waits, it goes on reading so that the answer
// always gets through, up to the queue's hard bound, beyond which
// notifications are dropped with a warning.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "mcp/client_service.hpp"
#include "mcp/jsonrpc.hpp"

#include <memory>

namespace qm::mcp {

class SessionReader {
 public:
  using Session = RunningClient::Session;

  // REQUIRES: `session` owns this reader.
  explicit SessionReader(Session& session) : session_(session) {}
  SessionReader(const SessionReader&) = delete;
  SessionReader& operator=(const SessionReader&) = delete;

  // The reader's task. Its end, however it comes, ends the connection
  // (Session::finish_reading).
  static async::Task<void> run(std::shared_ptr<Session> self);

  // There is room for notifications again, a request waits, or the
  // connection is ending: a reader that stopped for want of room looks again.
  void wake() { wake_.notify_one(); }

 private:
  void handle(json::Value value);
  void route_response(Response response);
  // The answers a client gives that declares no capability.
  void answer(Request request);
  void queue_notification(Notification notification);

  Session& session_;
  async::Notifier wake_;
};

}  // namespace qm::mcp
