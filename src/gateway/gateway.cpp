/*
 * Assembles the gateway in order of dependence: database first, then the shared settings, then the
 * proxy manager that uses both, and last the object that holds them all. A database failure
 * returns before anything else is created.
 */
#include "gateway/gateway.hpp"

#include "core/local_endpoint.hpp"
#include "core/log.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/proxy/proxy_manager.hpp"

#include <fmt/format.h>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::server"

SocketAddress default_listen_address() {
  return {boost::asio::ip::make_address_v4(std::string(kLocalServerHost)), kLocalServerPort};
}

// The members are const, so they can only be set in this list. Each parameter has its member's
// name, and inside the parentheses that name means the parameter.
QuillMeshGateway::QuillMeshGateway(SocketAddress addr, std::shared_ptr<QuillMeshGatewayDB> db,
                                   std::unique_ptr<ProxyManager> proxy_manager,
                                   std::shared_ptr<const GatewaySettings> settings)
    : addr(std::move(addr)),
      db(std::move(db)),
      settings(std::move(settings)),
      proxy_manager(std::move(proxy_manager)) {}

// Here, where ProxyManager is complete.
QuillMeshGateway::~QuillMeshGateway() = default;

async::Task<Result<std::unique_ptr<QuillMeshGateway>>> gateway_new(SocketAddress addr, std::filesystem::path base,
                                                                  GatewaySettings settings) {
  constexpr std::string_view kTarget = "system:Gateway::new";
  QM_INFO(kTarget, "Initializing QuillMeshGateway...");
  auto db = co_await db::setup_database(std::move(base));
  if (!db) co_return unexpected(GatewayError::db_connection("Internal database setup failed: " + db.error().message));
  QM_INFO(kTarget, "Internal database setup complete.");
  // Made shared before the proxy manager exists, because the pointer below refers to the oauth
  // member while sharing ownership of the whole settings object, which therefore lives as long as
  // either pointer.
  auto shared_settings = std::make_shared<const GatewaySettings>(std::move(settings));
  // The proxies' servers authorize with the gateway's OAuth settings.
  std::shared_ptr<const OAuthFlowSettings> oauth(shared_settings, &shared_settings->oauth);
  // The storage is passed without a move, since the gateway still takes it below.
  auto proxy_manager = std::make_unique<ProxyManager>(*db, *db, std::move(oauth));
  QM_INFO(kTarget, "ProxyManager initialized.");
  co_return std::make_unique<QuillMeshGateway>(std::move(addr), std::move(*db), std::move(proxy_manager),
                                               std::move(shared_settings));
}

}  // namespace qm::gateway
