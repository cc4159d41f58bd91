// The gateway object: built once from the application data folder, it holds
// the listen address of the local server, the storage, the settings and the
// proxy manager, which the WebSocket sessions hand their messages to. What the commands and the
// shell use of it is the storage, the settings and the address; the
// operations on it live in gateway/methods/, one file per group. Its one owner
// is the program's gateway host; everything else takes it by reference.
// REQUIRES (of every operation and task given the gateway): the gateway
// outlives the task; the host ends its tasks before it releases the gateway.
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
  // REQUIRES: `settings` is not null.
  QuillMeshGateway(SocketAddress addr, std::shared_ptr<QuillMeshGatewayDB> db,
                   std::unique_ptr<ProxyManager> proxy_manager, std::shared_ptr<const GatewaySettings> settings);
  QuillMeshGateway(const QuillMeshGateway&) = delete;
  QuillMeshGateway& operator=(const QuillMeshGateway&) = delete;
  ~QuillMeshGateway();

  // Constant after construction.
  const SocketAddress addr;  // stored unchanged; nothing checks or binds it here
  // Both shared with the proxy manager and the proxies' upstream servers (the
  // credentials they keep, the OAuth settings they authorize with), whose
  // tasks may still be unwinding when the gateway goes.
  const std::shared_ptr<QuillMeshGatewayDB> db;
  const std::shared_ptr<const GatewaySettings> settings;
  // Declared last, so destroyed first: its proxies end before the storage and
  // settings they use lose the gateway's hold.
  const std::unique_ptr<ProxyManager> proxy_manager;
};

// Sets up the database under `base` (the application data folder), then
// creates the proxy manager. Fails only when the
// database setup fails: DbConnection with the text "Internal database setup
// failed: " and setup's text.
async::Task<Result<std::unique_ptr<QuillMeshGateway>>> gateway_new(SocketAddress addr, std::filesystem::path base,
                                                                  GatewaySettings settings = {});

}  // namespace qm::gateway
