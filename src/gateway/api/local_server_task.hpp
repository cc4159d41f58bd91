// The local server's long-lived task, started once by the program's start-up
// right after the gateway object has been built.
#pragma once

#include "core/async/runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::gateway {

struct QuillMeshGateway;

// Binds the gateway's listen address and serves /health, /status and /ws
// until the task is aborted; then ends every connection (each WebSocket
// session cleaning up) before it returns. A failed launch (the port already
// in use, say) is logged as "Error starting gateway: {}" and ends the task;
// the program goes on without the server. Logs "Gateway started
// successfully" once it listens and "Gateway stopped" at its end.
// `on_listening`, when given, gets the bound address ("127.0.0.1:PORT") and
// its port once the server listens: the port the system chose for port 0.
// REQUIRES: `gateway` outlives the task.
async::Task<void> run_local_server(QuillMeshGateway& gateway,
                                   std::function<void(std::string, std::uint16_t)> on_listening = {});

}  // namespace qm::gateway
