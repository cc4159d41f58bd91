#include "desktop/app/gateway_startup.hpp"

#include "core/async/task_set.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/api/local_server_task.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>

namespace qm::desktop {

QM_LOG_MODULE("app_lib");

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kListenAddress = "127.0.0.1";
// How long the local server's connections get to end before the runtime stops.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

}  // namespace

struct GatewayStartup::Server {
  async::TaskHandle task;
  std::atomic<bool> stopping{false};
};

GatewayStartup::GatewayStartup(std::uint16_t port) : port_(port), runtime_(1, async::Runtime::kRelaySpin) {}

GatewayStartup::~GatewayStartup() { stop(); }

async::Executor GatewayStartup::executor() { return runtime_.executor(); }

Expected<void, std::string> GatewayStartup::start(const Expected<std::filesystem::path, std::string>& data_dir) {
  QM_INFO(kTarget, "REST API server initialized on 127.0.0.1:11111");
  if (!data_dir) return unexpected(data_dir.error());
  QM_INFO(kTarget, "Gateway storage base path: {}", debug_quote(data_dir->string()));
  const gateway::SocketAddress addr{boost::asio::ip::make_address_v4(kListenAddress), port_};
  QM_INFO(kTarget, "Initializing QuillMeshGateway...");
  auto gateway = async::block_on(runtime_.executor(), gateway::gateway_new(addr, *data_dir));
  if (!gateway) {
    QM_ERROR(kTarget, "CRITICAL: Gateway initialization failed: {}", gateway.error());
    return unexpected(std::move(gateway.error()));
  }
  QM_INFO(kTarget, "QuillMeshGateway initialized successfully.");

  server_ = std::make_shared<Server>();
  auto serve = [](std::shared_ptr<gateway::QuillMeshGateway> gateway,
                  std::shared_ptr<Server> server) -> async::Task<void> {
    co_await gateway::run_local_server(std::move(gateway));
    // A server that could not start has recorded why and ends on its own;
    // one that was running ends only when asked to.
    if (server->stopping.load()) QM_INFO(kTarget, "Gateway stopped");
  };
  server_->task = async::spawn(runtime_.executor(), serve(*gateway, server_), "local server");

  state_ = std::make_shared<AppState>();
  state_->gateway = std::move(*gateway);
  QM_INFO(kTarget, "Application started successfully");
  return {};
}

void GatewayStartup::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) {
    server_->stopping = true;
    auto end_server = [](std::shared_ptr<Server> server) -> async::Task<void> {
      server->task.abort();
      auto joined = server->task.join();
      co_await async::with_timeout(std::move(joined), kShutdownGrace);
    };
    async::block_on(runtime_.executor(), end_server(server_));
  }
  state_.reset();
  runtime_.stop();
  runtime_.join();
}

}  // namespace qm::desktop
