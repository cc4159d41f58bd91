/*
 * Brings the gateway up and takes it down again. Starting builds the gateway on the host, spawns
 * its server, then creates the command state that shares the built gateway, so a failed build
 * leaves no state behind. Stopping runs the other way round: tasks end before the state goes.
 */
#include "desktop/app/gateway_startup.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/clients/edit_leftovers.hpp"

namespace qm::desktop {

#define QM_LOG_MODULE_PATH "app_lib"

namespace {
constexpr std::string_view kTarget = "app_lib";
}  // namespace

GatewayStartup::GatewayStartup(std::uint16_t port) : port_(port) {}

// Stopping here matters because members are destroyed in reverse order: `state_` would otherwise
// be freed while `host_` still had tasks using it.
GatewayStartup::~GatewayStartup() { stop(); }

Expected<void, std::string> GatewayStartup::start(const Expected<std::filesystem::path, std::string>& data_dir,
                                                  gateway::GatewaySettings settings) {
  if (!data_dir) return unexpected(data_dir.error());
  QM_INFO(kTarget, "Gateway storage base path: {}", debug_quote(data_dir->string()));
  auto addr = gateway::default_listen_address();
  // Only the port of the default address is replaced, by the one given at construction.
  addr.port = port_;
  QM_INFO(kTarget, "Initializing QuillMeshGateway...");
  auto gateway = host_.build(*data_dir, addr, std::move(settings));
  if (!gateway) {
    const std::string text = *gateway.error().text();
    QM_ERROR(kTarget, "CRITICAL: Gateway initialization failed: {}", text);
    return unexpected(text);
  }
  QM_INFO(kTarget, "QuillMeshGateway initialized successfully.");
  // Recorded once the server listens, with the address it is bound to.
  host_.serve([](std::string address) { QM_INFO(kTarget, "REST API server initialized on {}", address); });
  state_ = std::make_unique<AppState>();
  state_->gateway = *gateway;
  state_->client_files = clients::default_client_files(*data_dir);
  // What edits killed before this start left beside the clients' files goes now, not at their next edit.
  host_.spawn(clients::clear_edit_leftovers({state_->gateway->db, state_->gateway->db, state_->client_files}),
              "client file leftovers");
  QM_INFO(kTarget, "Application started successfully");
  return {};
}

// The order is fixed: running commands hold a reference to the state, so it is freed after the
// host has ended them.
void GatewayStartup::stop() {
  host_.shutdown();
  state_.reset();
}

}  // namespace qm::desktop
