#include "gateway/host/gateway_host.hpp"

#include "core/async/task_set.hpp"
#include "gateway/api/local_server_task.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "mcp/transport/child_process.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::gateway {

struct GatewayHost::Impl {
  // The gateway's traffic runs on one thread: every hand-over between a
  // session, its proxy and an upstream transport then runs inline instead of
  // waking another thread; it blocks when it has nothing to do. SQLite and
  // other blocking work have threads of their own.
  Impl() : runtime(std::in_place, 1), tasks(std::in_place, runtime->executor()) {}

  std::optional<async::Runtime> runtime;
  std::optional<async::TaskSet> tasks;  // the local server and the program's tasks
  std::shared_ptr<QuillMeshGateway> gateway;
  std::mutex mutex;  // guards `stopped`
  bool stopped = false;
};

GatewayHost::GatewayHost() : impl_(std::make_unique<Impl>()) {}

GatewayHost::~GatewayHost() { shutdown(); }

Result<std::shared_ptr<QuillMeshGateway>> GatewayHost::build(std::filesystem::path data_dir, SocketAddress addr,
                                                             GatewaySettings settings) {
  auto built = block_on(gateway_new(std::move(addr), std::move(data_dir), std::move(settings)));
  if (built) impl_->gateway = *built;
  return built;
}

const std::shared_ptr<QuillMeshGateway>& GatewayHost::gateway() const { return impl_->gateway; }

void GatewayHost::serve(std::function<void(std::string)> on_listening) {
  spawn(run_local_server(impl_->gateway, std::move(on_listening)), "local server");
}

async::Executor GatewayHost::executor() { return impl_->runtime->executor(); }

void GatewayHost::spawn(async::Task<void> task, std::string_view name) { impl_->tasks->spawn(std::move(task), name); }

void GatewayHost::shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Stage one: cancel, then let the clean-up run its course for a while, on
  // the runtime: every task ends (and every proxy's tasks are joined) while
  // the runtime still runs, so nothing destroyed later posts to it.
  impl_->tasks->abort_all();
  const auto deadline = async::Clock::now() + grace;
  auto left = [&] { return std::max(deadline - async::Clock::now(), async::Clock::duration::zero()); };
  block_on(async::with_timeout(impl_->tasks->join_all(), left()));
  if (impl_->gateway) block_on(async::with_timeout(impl_->gateway->proxy_manager->close(), left()));
  while (mcp::unreaped_child_processes() != 0 && async::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stage two: stop hard. Destroying what is left unwinds it; a child process
  // still running is killed with its group as its owner goes.
  impl_->runtime->stop();
  impl_->runtime->join();
  impl_->tasks.reset();
  impl_->gateway.reset();
  impl_->runtime.reset();
}

}  // namespace qm::gateway
