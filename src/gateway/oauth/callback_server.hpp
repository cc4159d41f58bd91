// The loopback end of a browser authorization: a port on 127.0.0.1 held from
// the moment it is chosen, a short-lived server on it that answers
// GET /oauth/callback with a small page, and the CallbackState through which
// the outcome reaches the waiting authorization.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "gateway/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway {

// What the callback route hands over: the callback URL, or an error text.
using CallbackOutcome = Expected<std::string, std::string>;

struct CallbackState {
  explicit CallbackState(std::string redirect_uri) : redirect_uri(std::move(redirect_uri)) {}

  const std::string redirect_uri;
  async::Mutex result_mutex;              // guards `result`
  std::optional<CallbackOutcome> result;  // the first outcome; only the flow takes it out
  async::Notifier notify;                 // signalled once, when the outcome is stored
};

// Stores `outcome` unless one is stored already, and then wakes the flow.
async::Task<void> complete_callback(std::shared_ptr<CallbackState> state, CallbackOutcome outcome);

// What the route does with one request's query: the outcome to store (none
// for a query it ignores) and whether the success page is shown.
struct CallbackAnswer {
  CallbackOutcome outcome;
  bool success = false;
};
CallbackAnswer callback_answer(std::string_view query, const std::string& redirect_uri);

inline constexpr std::string_view kCallbackSuccessPage =
    "<h1>Authorization complete</h1><p>You can close this window.</p>";
inline constexpr std::string_view kCallbackFailurePage =
    "<h1>Authorization failed</h1><p>Return to QuillMesh and try again.</p>";

// A listening socket on 127.0.0.1 at a port the system chose. It stays bound
// until the callback server takes it over, so no other program can take the
// port in between.
class CallbackPort {
 public:
  struct Impl;
  explicit CallbackPort(std::unique_ptr<Impl> impl);
  CallbackPort(CallbackPort&&) noexcept;
  CallbackPort& operator=(CallbackPort&&) noexcept;
  ~CallbackPort();

  std::uint16_t port() const { return port_; }
  std::unique_ptr<Impl> release();

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Auth "Could not reserve an OAuth callback port: {}" or "Could not resolve
// the OAuth callback port: {}".
Result<CallbackPort> reserve_callback_port(async::Executor executor);

struct CallbackServerLimits {
  // Per connection: the time to send a request, and to take the answer.
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// A running callback server: its shutdown trigger and its task. Dropping it
// stops the server at once (as when an authorization is abandoned).
class CallbackServer {
 public:
  struct Control;
  CallbackServer(std::shared_ptr<Control> control, async::TaskHandle task);
  CallbackServer(CallbackServer&&) noexcept;
  CallbackServer& operator=(CallbackServer&&) noexcept;
  ~CallbackServer();

  // The shutdown trigger: stop accepting and end the open connections.
  void shutdown();
  async::TaskHandle& task() { return task_; }

 private:
  std::shared_ptr<Control> control_;
  async::TaskHandle task_;
};

// Serves GET /oauth/callback on the reserved port until shut down; any other
// request gets the standard not-found answer. Every answer closes its
// connection. A server that cannot serve logs "OAuth callback server
// stopped: {}" and completes the state with that text.
Result<CallbackServer> start_callback_server(async::Executor executor, CallbackPort port,
                                             std::shared_ptr<CallbackState> state, CallbackServerLimits limits = {});

// Fires the trigger and waits for the task, at most `grace` (5 s); a task
// still running then is aborted with the warning "OAuth callback server did
// not stop cleanly".
async::Task<void> stop_callback_server(CallbackServer server,
                                       std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace qm::gateway
