// SessionDispatcher: the dispatcher of a client session
// (mcp/client_session.hpp). It feeds the session's notifications to the
// client's handler, one at a time, in the order they arrived, from the
// session's notification queue; the reader never waits for it. A hook that
// fails is logged, and the next notification delivered.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "mcp/client_service.hpp"
#include "mcp/jsonrpc.hpp"

#include <memory>

namespace qm::mcp {

class SessionDispatcher {
 public:
  using Session = RunningClient::Session;

  // REQUIRES: `session` owns this dispatcher.
  explicit SessionDispatcher(Session& session) : session_(session) {}
  SessionDispatcher(const SessionDispatcher&) = delete;
  SessionDispatcher& operator=(const SessionDispatcher&) = delete;

  // The dispatcher's task; it ends once the reader has and nothing waits.
  static async::Task<void> run(std::shared_ptr<Session> self);

  // A notification was queued, or reading has ended.
  void wake() { wake_.notify_one(); }

 private:
  // Calls the hook of `notification`, its params checked as the hook expects them.
  async::Task<void> deliver(Notification notification);

  Session& session_;
  async::Notifier wake_;
};

}  // namespace qm::mcp
