#include "gateway/proxy/proxy_manager.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/async/task_set.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/proxy/proxy.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy"

namespace {


async::Task<std::shared_ptr<QuillMeshProxy>> find_proxy(ProxiesMap& map, std::string connection_id) {
  auto found = co_await map.find(std::move(connection_id));
  co_return found.value_or(nullptr);
}

// The configured servers a new proxy gets; a storage failure gives none.
async::Task<std::vector<ServerRecord>> load_servers(std::shared_ptr<ServerRepository> db,
                                                    std::optional<std::string> client_id) {
  if (client_id) {
    auto servers = co_await db->list_servers_for_client(*client_id);
    if (servers) co_return std::move(*servers);
    QM_WARN(log_target::kProxy, "Failed to get servers for client {}: {}", *client_id,
            gateway_error_display(servers.error()));
    co_return std::vector<ServerRecord>{};
  }
  auto servers = co_await db->list_servers();
  if (servers) co_return std::move(*servers);
  QM_WARN(log_target::kProxy, "Failed to get all servers: {}", gateway_error_display(servers.error()));
  co_return std::vector<ServerRecord>{};
}

// The proxy's work runs on its sequence: in place on a runtime of one thread
// (where the caller already is), else handed over as a task and awaited; a
// caller cancelled meanwhile cancels the work and still waits for its end.
template <class T>
async::Task<T> on_sequence(std::shared_ptr<QuillMeshProxy> proxy, async::Task<T> work) {
  if (async::runs_on_one_thread(proxy->sequence())) co_return co_await std::move(work);
  co_return co_await async::run_as_task(proxy->sequence(), std::move(work), "proxy work");
}

// Each holds the proxy for as long as its work runs.
async::Task<bool> connect_run(std::shared_ptr<QuillMeshProxy> proxy) {
  co_return co_await proxy->connect_configured_servers();
}

async::Task<void> stop_run(std::shared_ptr<QuillMeshProxy> proxy) { co_await proxy->stop(); }

async::Task<Outcome> dispatch(std::shared_ptr<QuillMeshProxy> proxy, json::Value message) {
  co_return co_await proxy->dispatch_message(std::move(message));
}

}  // namespace

async::Task<std::shared_ptr<QuillMeshProxy>> ProxyManager::proxy_for(std::shared_ptr<WebSocketClient> client,
                                                                     const std::map<std::string, json::Value>& query) {
  // A connection that has ended gets no proxy, and starts no server.
  if (client->ended()) co_return nullptr;
  if (auto existing = co_await find_proxy(proxies_, client->id)) co_return existing;

  std::optional<std::string> client_id;
  if (auto it = query.find("client_id"); it != query.end() && it->second.is_string())
    client_id = it->second.get<std::string>();
  auto servers = co_await load_servers(servers_, std::move(client_id));
  if (client->ended()) co_return nullptr;
  QM_DEBUG(log_target::kProxyRequest, "Creating proxy for client {} with {} configured servers", client->id,
           servers.size());
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  auto proxy = QuillMeshProxy::create(executor, std::move(servers), credentials_, client, oauth_);
  const bool connected = co_await on_sequence(proxy, connect_run(proxy));
  if (closed_ || !connected || client->ended()) {
    // The gateway is closing, or the connection has ended: the proxy made
    // meanwhile is never published.
    co_await on_sequence(proxy, stop_run(proxy));
    co_return nullptr;
  }
  // A proxy already stored under the id is replaced, and released after the map's lock.
  co_await proxies_.insert_or_assign(client->id, proxy);
  co_return proxy;
}

async::Task<std::shared_ptr<QuillMeshProxy>> ProxyManager::get_or_create_proxy(
    std::shared_ptr<WebSocketClient> client, const std::map<std::string, json::Value>& query) {
  co_return co_await proxy_for(std::move(client), query);
}

async::Task<Result<std::optional<json::Value>>> ProxyManager::handle_client_message(
    json::Value message, std::shared_ptr<WebSocketClient> client, const std::map<std::string, json::Value>& query,
    std::shared_ptr<QuillMeshProxy> proxy) {
  // A proxy found before the manager began to close is the one in the map;
  // from then on the map decides, as it empties.
  if (!proxy || closed_) proxy = co_await proxy_for(client, query);
  if (!proxy) co_return unexpected(GatewayError::server("No proxy found for client"));
  QM_DEBUG(log_target::kProxyRequest, "proxy for client {} exists", client->id);
  co_return co_await on_sequence(proxy, dispatch(proxy, std::move(message)));
}

async::Task<void> ProxyManager::remove_connection_proxy(std::string connection_id) {
  auto proxy = co_await find_proxy(proxies_, connection_id);
  if (!proxy) co_return;
  co_await proxies_.erase(std::move(connection_id));
  // The map held the only lasting handle: the proxy goes here, its tasks first.
  co_await on_sequence(proxy, stop_run(proxy));
}

std::size_t ProxyManager::add_connection(const std::shared_ptr<WebSocketClient>& client) {
  bool ending = false;
  {
    MutexLock lock(open_mutex_);
    std::erase_if(open_, [](const std::weak_ptr<WebSocketClient>& open) { return open.expired(); });
    open_.push_back(client);
    ending = ending_;
  }
  if (ending) client->end();
  return ++connections_;
}

void ProxyManager::end_connections() {
  std::vector<std::shared_ptr<WebSocketClient>> open;  // ended after the lock: an end wakes tasks
  {
    MutexLock lock(open_mutex_);
    ending_ = true;
    for (const auto& entry : open_) {
      if (auto client = entry.lock()) open.push_back(std::move(client));
    }
  }
  for (const auto& client : open) client->end();
}

async::Task<void> ProxyManager::close() {
  closed_ = true;
  auto proxies = co_await proxies_.take_all();
  for (auto& entry : proxies) co_await on_sequence(entry.second, stop_run(entry.second));
}

}  // namespace qm::gateway
