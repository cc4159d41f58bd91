// The gateway's loopback HTTP server: GET /health, GET /status and the
// WebSocket route GET /ws, behind a filter that refuses every request that
// names an Origin. The server accepts from the moment it is bound until it is
// destroyed; each connection runs as a task of its own, and an upgraded one
// becomes the WebSocket session that the handler runs.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "gateway/api/query_params.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qm::gateway::api {

struct WsStream;

// Runs one WebSocket session on the upgraded connection, on the connection's
// own task, with the connection parameters of the request's query.
using WsHandler = std::function<async::Task<void>(std::shared_ptr<WsStream>, QueryParams)>;

struct LocalServerLimits {
  // For a request's header (and for the idle time between requests).
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{10'000};
  std::size_t body_limit = 64 * 1024;
};

class LocalServer {
 public:
  // Binds, listens on address:port (port 0: any free port) and starts
  // accepting. The error is one line naming the address and the operating
  // system's reason.
  static Expected<std::unique_ptr<LocalServer>, std::string> bind(async::Executor executor, const std::string& address,
                                                                 unsigned short port, WsHandler ws_handler,
                                                                 LocalServerLimits limits = {});
  ~LocalServer();  // stops accepting and ends every connection and session, as shutdown() does
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Stops accepting (the port stops listening: a connection the system took
  // and the server had not accepted yet is refused), ends every connection
  // (its socket's reads and writes end, whatever its client is in the middle
  // of sending, and its task is aborted) and waits until each has ended (a
  // WebSocket session finishes its clean-up first).
  async::Task<void> shutdown();

  // Where it was bound, also after shutdown(). Any thread.
  unsigned short port() const;
  // "127.0.0.1:11111"
  std::string local_address() const;

  struct Impl;

 private:
  explicit LocalServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::gateway::api
