// One run of the bridge: connect to the gateway, relay standard input to the
// WebSocket and text messages from it to standard output, until the gateway
// closes, the connection fails, or standard input ends and its requests are
// answered (within kEndLimit in any case).
#pragma once

#include "connector/args.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"

#include <chrono>
#include <string>

namespace qm::connector {

// Time for connecting and the opening handshake together.
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
// After standard input ends, the bridge is gone within this: the replies
// still due and the closing handshake share it.
inline constexpr auto kEndLimit = std::chrono::seconds(5);

// `ws_url` with the parameter "client_id=" + the client id, percent-encoded,
// added to its query: after "?" when it has none, else after "&" (nothing
// between when the query already ends in "?" or "&").
std::string connection_url(const Args& args);

// Runs on an executor that runs one handler at a time (the bridge's runtime
// has one thread), which serialises the session and the tasks it starts.
// The error is the message to report: a failed connection or output.
async::Task<Expected<void, std::string>> run_connector(Args args);

}  // namespace qm::connector
