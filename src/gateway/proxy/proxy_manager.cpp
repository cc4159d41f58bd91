#include "gateway/proxy/proxy_manager.hpp"

#include "core/log.hpp"
#include "gateway/proxy/request_log.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/proxy/proxy.hpp"

#include <utility>
#include <vector>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy"

namespace {


async::Task<std::shared_ptr<QuillMeshProxy>> find_proxy(std::shared_ptr<ProxiesMap> map,
                                                        std::string connection_id) {
  auto found = co_await map->find(std::move(connection_id));
  co_return found.value_or(nullptr);
}

// The configured servers a new proxy gets; a storage failure gives none.
async::Task<std::vector<ServerRecord>> load_servers(std::shared_ptr<ServerRepository> db,
                                                    std::map<std::string, json::Value> query) {
  if (auto it = query.find("client_id"); it != query.end() && it->second.is_string()) {
    auto client_id = it->second.get<std::string>();
    auto servers = co_await db->list_servers_for_client(client_id);
    if (servers) co_return std::move(*servers);
    QM_WARN("system:proxy", "Failed to get servers for client {}: {}", client_id,
            gateway_error_display(servers.error()));
    co_return std::vector<ServerRecord>{};
  }
  auto servers = co_await db->list_servers();
  if (servers) co_return std::move(*servers);
  QM_WARN("system:proxy", "Failed to get all servers: {}", gateway_error_display(servers.error()));
  co_return std::vector<ServerRecord>{};
}

}  // namespace

async::Task<void> ProxyManager::get_or_create_proxy(std::shared_ptr<WebSocketClient> client,
                                                    std::map<std::string, json::Value> query) {
  auto existing = co_await find_proxy(proxies_, client->id);
  if (existing) co_return;

  auto servers = co_await load_servers(servers_, std::move(query));
  QM_DEBUG(kProxyRequestTarget, "Creating proxy for client {} with {} configured servers", client->id, servers.size());
  auto proxy = co_await QuillMeshProxy::register_server_items(std::move(servers), credentials_, client, oauth_);
  {
    auto guard = co_await proxy->mutex().lock();
    co_await proxy->connect_configured_servers();
  }

  if (closed_) {
    co_await proxy->stop();
    co_return;
  }
  // A proxy already stored under the id is replaced, and released after the map's lock.
  co_await proxies_->insert_or_assign(client->id, std::move(proxy));
}

async::Task<Result<std::optional<json::Value>>> ProxyManager::handle_client_message(
    json::Value message, std::shared_ptr<WebSocketClient> client, std::map<std::string, json::Value> query) {
  co_await get_or_create_proxy(client, std::move(query));
  QM_DEBUG(kProxyRequestTarget, "proxy for client {} exists", client->id);
  auto proxy = co_await find_proxy(proxies_, client->id);
  if (!proxy) co_return unexpected(GatewayError::server("No proxy found for client"));
  auto guard = co_await proxy->mutex().lock();
  co_return co_await proxy->dispatch_message(std::move(message));
}

async::Task<void> ProxyManager::remove_connection_proxy(std::string connection_id) {
  auto proxy = co_await find_proxy(proxies_, connection_id);
  if (!proxy) co_return;
  co_await proxies_->erase(std::move(connection_id));
  // The map held the only lasting handle: the proxy goes here, its tasks first.
  co_await proxy->stop();
}

async::Task<void> ProxyManager::close() {
  closed_ = true;
  auto proxies = co_await proxies_->take_all();
  for (auto& [id, proxy] : proxies) co_await proxy->stop();
}

}  // namespace qm::gateway
