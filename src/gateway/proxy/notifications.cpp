/*
 * Turns one notification from an upstream server into a JSON-RPC notification for the client, or
 * into a line of error text. Progress, cancellation and resource updates go straight through with
 * their parameters. A list change takes a longer path: find the sender in the connection table,
 * list its items again over that connection, store them in the registry, then send the method name
 * alone. That order matters because a client that reacts by asking for the list is answered from
 * the registry.
 */
#include "gateway/proxy/notifications.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/error.hpp"
#include "gateway/proxy/connections.hpp"
#include "gateway/proxy/registry.hpp"
#include "gateway/proxy/upstream_server.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::notifications"

namespace {


// Matches a const, argument-free listing coroutine of the server. Together with RefreshOperation
// it ties both steps to one Item, so a lister of one item type cannot be paired with a refresher
// of another.
template <class Item>
using ListOperation = async::Task<Result<std::vector<Item>>> (UpstreamServer::*)() const;
template <class Item>
using RefreshOperation = void (ProxyRegistry::*)(const std::string&, std::vector<Item>);

// A tool or prompt list change: re-list, refresh, then tell the client.
template <class Item>
async::Task<NotificationResult> refresh_named_list(std::string server_id, std::shared_ptr<WebSocketClient> client,
                                                   std::shared_ptr<ProxyRegistry> registry,
                                                   std::shared_ptr<ConnectionTable> connections,
                                                   std::string_view noun, ListOperation<Item> list,
                                                   RefreshOperation<Item> refresh, std::string_view method) {
  // Holds a shared_ptr in this coroutine's frame, so the server outlives the wait below even if
  // its table entry goes meanwhile.
  auto server = find_notifying_server(*connections, server_id);
  if (!server) co_return unexpected(std::move(server.error()));
  auto items = co_await ((**server).*list)();
  // A failed listing returns before the registry is touched: the previous items stay in place and
  // the client is told nothing. With noun "tools" and server "a" the text starts "Failed to
  // refresh tools for server a: ".
  if (!items)
    co_return unexpected(
        fmt::format("Failed to refresh {} for server {}: {}", noun, server_id, gateway_error_display(items.error())));
  ((*registry).*refresh)(server_id, std::move(*items));
  // The registry is already updated here, so a failed send reports an error without undoing the
  // refresh.
  co_return co_await send_client_notification(std::move(client), std::string(method), std::nullopt);
}

// A notification passed on with the server's own parameters.
async::Task<NotificationResult> forward(std::shared_ptr<WebSocketClient> client, UpstreamNotification notification,
                                        std::string_view what) {
  QM_INFO(log_target::kProxyRequest, "{}", what);
  co_return co_await send_client_notification(std::move(client), std::string(notification.method()),
                                              std::move(notification.params));
}

}  // namespace

// The parameters are taken by value because a coroutine can outlive its caller's temporaries; the
// frame's own client pointer keeps the client alive through the send.
async::Task<NotificationResult> send_client_notification(std::shared_ptr<WebSocketClient> client, std::string method,
                                                         std::optional<json::Value> params) {
  json::Value notification(json::Value::value_t::object);
  notification["jsonrpc"] = "2.0";
  notification["method"] = std::move(method);
  // An absent value omits the member, whereas a present JSON null would be written as
  // "params":null.
  if (params) notification["params"] = std::move(*params);
  auto sent = co_await client->send_json_to_client(std::move(notification));
  if (!sent) co_return unexpected(fmt::format("Failed to send message: {}", sent.error()));
  co_return NotificationResult{};
}

Expected<std::shared_ptr<UpstreamServer>, std::string> find_notifying_server(const ConnectionTable& connections,
                                                                             const std::string& server_id) {
  auto server = find_connection(connections, server_id);
  // A null lookup becomes an error here, so callers that pass the check can dereference the
  // pointer without testing it again.
  if (!server) return unexpected(fmt::format("Server {} not found", server_id));
  return server;
}

async::Task<NotificationResult> refresh_server_resources(std::string server_id,
                                                         std::shared_ptr<WebSocketClient> client,
                                                         std::shared_ptr<ProxyRegistry> registry,
                                                         std::shared_ptr<ConnectionTable> connections) {
  QM_INFO(log_target::kProxyRequest, "Resource list changed");
  auto server = find_notifying_server(*connections, server_id);
  if (!server) co_return unexpected(std::move(server.error()));
  auto resources = co_await (*server)->list_upstream_resources();
  if (!resources)
    co_return unexpected(fmt::format("Failed to refresh resources for server {}: {}", server_id,
                                     gateway_error_display(resources.error())));
  // Fetched before anything is stored: if this second listing fails, the resources just received
  // are dropped and the registry keeps both old lists, not a mix of new and old.
  auto templates = co_await (*server)->list_upstream_resource_templates();
  if (!templates)
    co_return unexpected(fmt::format("Failed to refresh resource templates for server {}: {}", server_id,
                                     gateway_error_display(templates.error())));
  // There is no suspension between these two calls, so other work on the sequence cannot run with
  // the resources replaced and the templates still old.
  registry->replace_server_resources(server_id, std::move(*resources));
  registry->refresh_server_resource_templates(server_id, std::move(*templates));
  co_return co_await send_client_notification(std::move(client), "notifications/resources/list_changed",
                                              std::nullopt);
}

async::Task<NotificationResult> handle_upstream_notification(UpstreamNotification notification,
                                                             std::shared_ptr<WebSocketClient> client,
                                                             std::shared_ptr<ProxyRegistry> registry,
                                                             std::shared_ptr<ConnectionTable> connections,
                                                             std::string server_id) {
  using Kind = UpstreamNotification::Kind;
  // The list branches pass this on as a view that is read after their waits; this frame, suspended
  // until they finish, keeps the notification alive for it.
  const auto method = notification.method();
  switch (notification.kind) {
    case Kind::ResourceUpdated:
      co_return co_await forward(std::move(client), std::move(notification), "Resource updated notification");
    case Kind::Cancelled:
      co_return co_await forward(std::move(client), std::move(notification), "Cancelled notification");
    case Kind::Progress:
      co_return co_await forward(std::move(client), std::move(notification), "Progress notification");
    case Kind::ResourceListChanged:
      co_return co_await refresh_server_resources(std::move(server_id), std::move(client), std::move(registry),
                                                  std::move(connections));
    case Kind::ToolListChanged:
      QM_INFO(log_target::kProxyRequest, "Tool list changed");
      co_return co_await refresh_named_list<mcp::Tool>(
          std::move(server_id), std::move(client), std::move(registry), std::move(connections), "tools",
          &UpstreamServer::list_upstream_tools, &ProxyRegistry::refresh_server_tools, method);
    case Kind::PromptListChanged:
      QM_INFO(log_target::kProxyRequest, "Prompt list changed");
      co_return co_await refresh_named_list<mcp::Prompt>(
          std::move(server_id), std::move(client), std::move(registry), std::move(connections), "prompts",
          &UpstreamServer::list_upstream_prompts, &ProxyRegistry::refresh_server_prompts, method);
  }
  // Reached when the kind matches no case: nothing is sent and the result counts as success.
  co_return NotificationResult{};
}

}  // namespace qm::gateway
