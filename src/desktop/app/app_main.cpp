#include "desktop/app/app_main.hpp"

#include "core/log.hpp"
#include "core/log_stderr.hpp"
#include "desktop/app/app_paths.hpp"
#include "desktop/app/gateway_commands.hpp"
#include "desktop/app/gateway_startup.hpp"
#include "core/version.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/update/restart.hpp"

#include <malloc.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>

namespace qm::desktop {

#define QM_LOG_MODULE_PATH "app_lib"

namespace {

// An installed update asks for a restart: the event loop ends as when the
// window closes, and the program starts again once everything has stopped.
class ShellRestart final : public update::RestartHost {
 public:
  void request_restart() override {
    requested_ = true;
    shell::request_shell_quit();
  }
  bool requested() const { return requested_; }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace

int app_main(int argc, char** argv, std::optional<shell::DevelopmentServer> development,
             std::optional<shell::PageProbe> probe) {
  // Two allocator arenas, set before any thread starts. The program runs all
  // day with dozens of threads (the toolkit's, the web engine's, our pools)
  // whose live data is a few MiB; the C library's default of up to eight
  // arenas per processor leaves each of them holding its own free memory,
  // which added up to tens of MiB in long use (docs/performance.md).
  ::mallopt(M_ARENA_MAX, 2);
  std::signal(SIGPIPE, SIG_IGN);
  log::log_to_stderr(log::LevelFilter::Info);
  // Taken before anything can change the arguments (GTK removes its own).
  const auto launch = update::current_launch_command();
  auto restart = std::make_shared<ShellRestart>();

  const auto data_dir = app_data_dir();
  const shell::EmbeddedFiles files(shell::interface_files());
  shell::ShellSettings settings;
  settings.files = &files;
  settings.app_version = std::string(kDesktopVersion);
  if (data_dir) settings.web_data_dir = web_view_data_dir(*data_dir);
  if (development) {
    QM_INFO("app_lib", "Development run: the interface comes from {}", development->address);
    settings.development_server = std::move(development);
  }
  settings.probe = std::move(probe);

  GatewayStartup startup;
  std::unique_ptr<GatewayCommands> commands;
  const auto outcome = shell::run_shell(argc, argv, settings, [&]() -> Expected<shell::CommandInvoker*, std::string> {
    auto started = startup.start(data_dir);
    if (!started) return unexpected(std::move(started.error()));
    if (launch) startup.state()->restart = restart;
    commands = std::make_unique<GatewayCommands>(startup.host(), *startup.state());
    return commands.get();
  });
  // The commands still running, the local server, its sessions and their
  // servers end before the program does.
  startup.stop();
  commands.reset();
  if (restart->requested() && launch) update::restart_process(*launch);

  switch (outcome.end) {
    case shell::ShellEnd::Closed:
      return 0;
    case shell::ShellEnd::StartFailed:
      QM_ERROR("app_lib", "An error occurred while running the desktop application: {}", outcome.error);
      std::cerr << "Error running application: " << outcome.error << std::endl;
      return 1;
    case shell::ShellEnd::SetupFailed:
      std::cerr << "Failed to setup app: error encountered during setup hook: " << outcome.error << std::endl;
      return 101;
  }
  return 1;
}

}  // namespace qm::desktop
