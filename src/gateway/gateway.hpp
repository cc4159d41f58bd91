// The gateway object: the listen address of the local server, the storage
// handle, the proxy manager and the WebSocket API's shared state, built once
// at start-up.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "gateway/api/gateway_proxy.hpp"
#include "gateway/db/storage.hpp"
#include "gateway/proxy/proxy_manager.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qm::gateway {

struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

struct QuillMeshGateway {
  QuillMeshGateway(SocketAddress addr, std::shared_ptr<QuillMeshGatewayDB> db,
                   std::shared_ptr<ProxyManager> proxy_manager, GatewayProxy gateway_proxy)
      : addr(std::move(addr)),
        db(std::move(db)),
        proxy_manager(std::move(proxy_manager)),
        gateway_proxy(std::move(gateway_proxy)) {}
  QuillMeshGateway(const QuillMeshGateway&) = delete;
  QuillMeshGateway& operator=(const QuillMeshGateway&) = delete;
  // Releases the storage handle, the proxy manager, then the API state.
  ~QuillMeshGateway() {
    db.reset();
    proxy_manager.reset();
  }

  SocketAddress addr;  // stored unchanged; nothing checks or binds it here
  std::shared_ptr<QuillMeshGatewayDB> db;
  std::shared_ptr<ProxyManager> proxy_manager;
  GatewayProxy gateway_proxy;
};

// Sets up the database under `base` (the application data folder), then
// creates the proxy manager and the WebSocket API state. Fails only when the
// database setup fails: "Internal database setup failed: " and setup's text.
async::Task<Expected<std::shared_ptr<QuillMeshGateway>, std::string>> gateway_new(SocketAddress addr,
                                                                                  std::filesystem::path base);

}  // namespace qm::gateway
