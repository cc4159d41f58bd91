// What a connection's client sees of its upstream servers' notifications:
// progress, cancellation and resource updates are passed on as the server
// sent them; a list change re-lists that server, refreshes the registry and
// only then tells the client. Every failure is one line of text, which the
// proxy's notification task logs. Runs on the proxy's sequence, which owns
// the registry and the connection table.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "gateway/proxy/upstream_client_handler.hpp"
#include "gateway/proxy/connections.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qm::gateway {

class ProxyRegistry;
struct UpstreamServer;
class WebSocketClient;

using NotificationResult = Expected<void, std::string>;

async::Task<NotificationResult> handle_upstream_notification(UpstreamNotification notification,
                                                             std::shared_ptr<WebSocketClient> client,
                                                             std::shared_ptr<ProxyRegistry> registry,
                                                             std::shared_ptr<ConnectionTable> connections,
                                                             std::string server_id);

// Queues {"jsonrpc":"2.0","method":method[,"params":params]} for the client;
// a notification without parameters has no "params" member.
async::Task<NotificationResult> send_client_notification(std::shared_ptr<WebSocketClient> client, std::string method,
                                                         std::optional<json::Value> params);

// The connected server `server_id`, or "Server {} not found".
Expected<std::shared_ptr<UpstreamServer>, std::string> find_notifying_server(const ConnectionTable& connections,
                                                                             const std::string& server_id);

// Re-lists the server's resources and resource templates, replaces its
// entries, then sends "notifications/resources/list_changed".
async::Task<NotificationResult> refresh_server_resources(std::string server_id,
                                                         std::shared_ptr<WebSocketClient> client,
                                                         std::shared_ptr<ProxyRegistry> registry,
                                                         std::shared_ptr<ConnectionTable> connections);

}  // namespace qm::gateway
