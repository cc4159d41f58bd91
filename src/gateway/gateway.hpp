// The gateway object: built once from the application data folder, it holds
// the listen address of the local server, the storage, the settings and the
// proxy manager, which the WebSocket sessions hand their messages to. What the commands and the
// shell use of it is the storage, the settings and the address; the
// operations on it live in gateway/methods/, one file per group.
//
// Start here: gateway/host/gateway_host.hpp builds, serves and stops a
// gateway; gateway/db/storage.hpp is the storage, one repository per table
// family, of which each user outside the gateway takes the one it calls.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/storage.hpp"
#include "gateway/error.hpp"
#include "gateway/settings.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace qm::gateway {

class ProxyManager;

struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

// The local server's address in the product.
SocketAddress default_listen_address();  // 127.0.0.1:11111

struct QuillMeshGateway {
  QuillMeshGateway(SocketAddress addr, std::shared_ptr<QuillMeshGatewayDB> db,
                   std::shared_ptr<ProxyManager> proxy_manager,
                   std::shared_ptr<const GatewaySettings> settings);
  QuillMeshGateway(const QuillMeshGateway&) = delete;
  QuillMeshGateway& operator=(const QuillMeshGateway&) = delete;
  // Releases the storage handle, then the proxy manager.
  ~QuillMeshGateway();

  // Constant after construction.
  SocketAddress addr;  // stored unchanged; nothing checks or binds it here
  std::shared_ptr<QuillMeshGatewayDB> db;
  std::shared_ptr<ProxyManager> proxy_manager;
  std::shared_ptr<const GatewaySettings> settings;
};

// Sets up the database under `base` (the application data folder), then
// creates the proxy manager. Fails only when the
// database setup fails: DbConnection with the text "Internal database setup
// failed: " and setup's text.
async::Task<Result<std::shared_ptr<QuillMeshGateway>>> gateway_new(SocketAddress addr, std::filesystem::path base,
                                                                  GatewaySettings settings = {});

}  // namespace qm::gateway
