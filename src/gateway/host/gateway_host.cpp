#include "gateway/host/gateway_host.hpp"

#include "core/async/task_set.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/mutex.hpp"
#include "gateway/api/local_server_task.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "mcp/transport/child_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::host"

struct GatewayHost::Impl {
  // What the host runs, released at once by shutdown(). The members go in
  // reverse order: the tasks first (they use the gateway), then the gateway
  // (whose proxies were made on the runtime), the runtime last.
  struct Running {
    // The gateway's traffic runs on one thread: every hand-over between a
    // session, its proxy and an upstream transport then runs inline instead
    // of waking another thread; it blocks when it has nothing to do. SQLite
    // and other blocking work have threads of their own.
    Running() : runtime(1), tasks(runtime.executor()) {}

    async::Runtime runtime;
    std::unique_ptr<QuillMeshGateway> gateway;  // once built
    async::TaskSet tasks;  // the local server and the program's tasks
  };

  std::optional<Running> running{std::in_place};  // empty once shut down
  mutable Mutex mutex;
  bool stopped GUARDED_BY(mutex) = false;
  std::optional<std::uint16_t> port GUARDED_BY(mutex);  // once the local server listens
};

GatewayHost::GatewayHost() : impl_(std::make_unique<Impl>()) {}

GatewayHost::~GatewayHost() { shutdown(); }

Result<QuillMeshGateway*> GatewayHost::build(std::filesystem::path data_dir, SocketAddress addr,
                                             GatewaySettings settings) {
  auto built = block_on(gateway_new(std::move(addr), std::move(data_dir), std::move(settings)));
  if (!built) return unexpected(std::move(built.error()));
  impl_->running->gateway = std::move(*built);
  return impl_->running->gateway.get();
}

QuillMeshGateway* GatewayHost::gateway() const {
  return impl_->running ? impl_->running->gateway.get() : nullptr;
}

void GatewayHost::serve(std::function<void(std::string)> on_listening) {
  auto listening = [impl = impl_.get(), on_listening = std::move(on_listening)](std::string address,
                                                                                std::uint16_t port) {
    {
      MutexLock lock(impl->mutex);
      impl->port = port;
    }
    if (on_listening) on_listening(std::move(address));
  };
  spawn(run_local_server(*impl_->running->gateway, std::move(listening)), "local server");
}

std::optional<std::uint16_t> GatewayHost::local_server_port() const {
  MutexLock lock(impl_->mutex);
  return impl_->port;
}

async::Executor GatewayHost::executor() { return impl_->running->runtime.executor(); }

void GatewayHost::spawn(async::Task<void> task, std::string_view name) {
  impl_->running->tasks.spawn(std::move(task), name);
}

namespace {

std::chrono::milliseconds in_milliseconds(async::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// Milliseconds for people, to a tenth: "0.4", "3580.2".
double milliseconds_of(async::Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

ShutdownReport GatewayHost::shutdown(std::chrono::milliseconds grace) {
  {
    MutexLock lock(impl_->mutex);
    if (impl_->stopped) return {};
    impl_->stopped = true;
    impl_->port.reset();
  }
  // The grace runs on the monotonic clock from here, which is where a
  // program's stop begins (the runner calls this as it takes its SIGTERM):
  // whatever holds the stop up meanwhile, the process frozen or starved of
  // processor time, counts against it, and a stop is within its grace only
  // when the clock says its end came in time, however its waits ended.
  const auto began = async::Clock::now();
  const auto deadline = began + grace;
  auto left = [&] { return std::max(deadline - async::Clock::now(), async::Clock::duration::zero()); };
  // Stage one: cancel, then let the clean-up run its course for a while, on
  // the runtime: every task ends (and every proxy's tasks are joined) while
  // the runtime still runs, so nothing destroyed later posts to it. Every
  // connection is ended first, here: no server starts from now on, however
  // late a session's own end comes on a busy runtime.
  auto& running = *impl_->running;
  if (running.gateway) running.gateway->proxy_manager->end_connections();
  running.tasks.abort_all();
  ShutdownReport report;
  if (!block_on(async::with_timeout(running.tasks.join_all(), left()))) {
    for (auto& name : running.tasks.running_names()) report.left.push_back("task " + name);
  }
  if (running.gateway && !block_on(async::with_timeout(running.gateway->proxy_manager->close(), left()))) {
    report.left.emplace_back("the proxies' closing");
  }
  while (mcp::unreaped_child_processes() != 0 && async::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (const std::size_t children = mcp::unreaped_child_processes(); children != 0) {
    report.left.push_back(fmt::format("{} child process{}", children, children == 1 ? "" : "es"));
  }
  const auto waited = async::Clock::now() - began;
  report.within_grace = report.left.empty() && waited <= grace;
  if (!report.left.empty()) {
    std::string what;
    for (const auto& item : report.left) what += (what.empty() ? "" : ", ") + item;
    QM_WARN(log_target::kRuntime, "Stopping hard after the shutdown's grace of {} ms: {} still running", grace.count(),
            what);
  } else if (!report.within_grace) {
    QM_WARN(log_target::kRuntime,
            "Stopping hard after the shutdown's grace of {} ms: what it waited for was seen to end only after {:.1f} ms",
            grace.count(), milliseconds_of(waited));
  }
  // Stage two: stop hard. Destroying what is left unwinds it; a child process
  // still running is killed with its whole tree as its owner goes, all of
  // them at once and waited for together.
  running.runtime.stop();
  running.runtime.join();
  {
    mcp::HardStopBatch children;
    impl_->running.reset();
  }
  const auto stopped = async::Clock::now();
  report.took = in_milliseconds(stopped - began);
  if (report.within_grace && stopped - began > grace) {
    // Everything had ended by itself in time, but the end of the runtime and
    // of what it held took the stop past its grace.
    report.within_grace = false;
    QM_WARN(log_target::kRuntime,
            "Stopped hard after the shutdown's grace of {} ms: the stop took {:.1f} ms, though what it waited for had "
            "ended after {:.1f} ms",
            grace.count(), milliseconds_of(stopped - began), milliseconds_of(waited));
  }
  return report;
}

}  // namespace qm::gateway
