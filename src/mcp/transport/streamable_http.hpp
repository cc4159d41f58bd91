// The MCP Streamable HTTP client transport (protocol revisions 2025-11-25,
// 2025-06-18 and 2025-03-26): every message is POSTed to the endpoint with
// "Accept: application/json, text/event-stream"; the answer comes back as
// one JSON body or as an event stream. The session id the server hands out
// (Mcp-Session-Id) and the negotiated revision (MCP-Protocol-Version) go on
// every later request. After the handshake a GET stream carries the server's
// own messages. close() deletes the session (DELETE).
//
// A 401 answer is an AuthRequired error that carries the WWW-Authenticate
// value, so that the caller can authorize and connect again over an
// authorizing HTTP client.
#pragma once

#include "core/async/runtime.hpp"
#include "mcp/http_client.hpp"
#include "mcp/transport.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace qm::mcp {

struct StreamableHttpOptions {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  StreamableHttpOptions() = default;

  std::string url;
  std::shared_ptr<HttpClient> http;
  Limits limits;
  // The wait before reconnecting an event stream when the server named none.
  std::chrono::milliseconds reconnect_delay{1000};
  // Reconnections of a request's event stream that closed before the answer.
  int max_resume_attempts = 5;
  // The wait for the session's DELETE on close.
  std::chrono::milliseconds delete_timeout{5000};
};

std::unique_ptr<Transport> make_streamable_http_transport(async::Executor executor, StreamableHttpOptions options);

}  // namespace qm::mcp
