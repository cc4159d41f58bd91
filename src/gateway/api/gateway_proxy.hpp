// The WebSocket API's shared state: the connected bridges and the proxy
// manager that their messages go to.
#pragma once

#include "core/async/locked_map.hpp"
#include "gateway/proxy/proxy_manager.hpp"

#include <map>
#include <memory>
#include <string>

namespace qm::gateway {

class WebSocketClient;

// The open bridge connections, keyed by connection_id.
using WebSocketClientsMap = async::LockedMap<std::string, std::shared_ptr<WebSocketClient>>;

class GatewayProxy {
 public:
  // A new, empty client map and the given proxy manager.
  explicit GatewayProxy(std::shared_ptr<ProxyManager> proxy_manager)
      : clients_(std::make_shared<WebSocketClientsMap>()), proxy_manager_(std::move(proxy_manager)) {}
  GatewayProxy(const GatewayProxy&) = default;
  GatewayProxy(GatewayProxy&&) noexcept = default;
  GatewayProxy& operator=(const GatewayProxy&) = default;
  GatewayProxy& operator=(GatewayProxy&&) noexcept = default;
  // Releases the client map first, then the proxy manager.
  ~GatewayProxy() {
    clients_.reset();
    proxy_manager_.reset();
  }

  const std::shared_ptr<WebSocketClientsMap>& clients() const { return clients_; }
  const std::shared_ptr<ProxyManager>& proxy_manager() const { return proxy_manager_; }

 private:
  std::shared_ptr<WebSocketClientsMap> clients_;
  std::shared_ptr<ProxyManager> proxy_manager_;
};

}  // namespace qm::gateway
