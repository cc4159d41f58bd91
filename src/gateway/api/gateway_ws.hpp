// The WebSocket session of one bridge connection and its writer task.
//
// A session names its connection ("rest-ws-<u64>"), registers the
// connection with the proxy manager (which counts the open ones), starts the
// writer and a handler, then reads frames until the connection ends, never
// waiting for the handler: text that is not JSON is answered with -32700,
// "log/message" notifications become log records under "client:<clientId>"
// (bridge_log_intake.hpp), everything else goes to the read-ahead
// (session_inbox.hpp), whose decision the reader acts on at once. The
// handler takes the queued messages one at a time, in arrival order, and
// hands each to the proxy core, whose reply (or -32603 for a failed request)
// is queued for the writer. When the peer closes, fails or ends the stream,
// the message in flight is abandoned, the connection unregistered, its
// writer stopped and its proxy dropped, in that order.
#pragma once

#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "gateway/api/local_server.hpp"
#include "gateway/api/query_params.hpp"

#include <memory>
#include <string>

namespace qm::gateway {

class ProxyManager;

// Serves the upgraded connection until it ends and its clean-up is done.
// Never fails.
// REQUIRES: `proxy` outlives the task (the gateway owns it and outlives its
// local server's sessions).
async::Task<void> handle_ws_connection(ProxyManager& proxy, std::shared_ptr<api::WsStream> stream,
                                       api::QueryParams params);

// The local server's WebSocket route handler: one session per connection on `proxy`.
// REQUIRES: `proxy` outlives every session the handler starts.
api::WsHandler ws_connection_handler(ProxyManager& proxy);

// Sends each queued text as one message (frames of at most 16 MiB), those
// queued at once in one write, until the queue ends, a send fails (logged
// once) or the task is aborted; ending closes the queue and drops what is
// left in it.
async::Task<void> ws_writer_task(std::string connection_id, std::shared_ptr<api::WsStream> stream,
                                 async::Receiver<std::string> queue);

}  // namespace qm::gateway
