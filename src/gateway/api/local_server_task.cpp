#include "gateway/api/local_server_task.hpp"

#include "core/async/notifier.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "gateway/api/gateway_ws.hpp"
#include "gateway/api/local_server.hpp"
#include "gateway/gateway.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::server"

// The records of the start-up hook that runs this task carry its target and module.
#define QM_APP_LOG(level, ...) ::qm::log::write(level, "app_lib", "app_lib", __FILE__, __LINE__, __VA_ARGS__)

async::Task<void> run_local_server(QuillMeshGateway& gateway,
                                   std::function<void(std::string, std::uint16_t)> on_listening) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto server = api::LocalServer::bind(executor, gateway.addr.ip.to_string(), gateway.addr.port,
                                       ws_connection_handler(*gateway.proxy_manager));
  if (!server) {
    QM_APP_LOG(log::Level::Error, "Error starting gateway: {}", "Failed to launch the local server: " + server.error());
    co_return;
  }
  QM_INFO(log_target::kRestServer, "REST API server starting on {}", (*server)->local_address());
  // Once it listens (not when it has stopped).
  QM_APP_LOG(log::Level::Info, "Gateway started successfully");
  if (on_listening) on_listening((*server)->local_address(), (*server)->port());

  async::Notifier never;
  try {
    // A stop that came before this wait was recorded, not thrown (see above).
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() == boost::asio::cancellation_type::none) co_await never.wait();
  } catch (const boost::system::system_error&) {
    // Aborted: the program is ending.
  }
  co_await (*server)->shutdown();
  QM_APP_LOG(log::Level::Info, "Gateway stopped");
}

}  // namespace qm::gateway
