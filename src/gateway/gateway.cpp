#include "gateway/gateway.hpp"

#include "core/log.hpp"
#include "gateway/db/setup.hpp"

#include <fmt/format.h>

namespace qm::gateway {

QM_LOG_MODULE("qm_gateway::server");

async::Task<Expected<std::shared_ptr<QuillMeshGateway>, std::string>> gateway_new(SocketAddress addr,
                                                                                  std::filesystem::path base) {
  constexpr std::string_view kTarget = "system:Gateway::new";
  QM_INFO(kTarget, "Initializing QuillMeshGateway...");
  auto db = co_await db::setup_database(std::move(base));
  if (!db) co_return unexpected(fmt::format("Internal database setup failed: {}", db.error().message));
  QM_INFO(kTarget, "Internal database setup complete.");
  auto proxy_manager = std::make_shared<ProxyManager>(*db);
  QM_INFO(kTarget, "ProxyManager initialized.");
  GatewayProxy gateway_proxy(proxy_manager);
  co_return std::make_shared<QuillMeshGateway>(std::move(addr), std::move(*db), std::move(proxy_manager),
                                               std::move(gateway_proxy));
}

}  // namespace qm::gateway
