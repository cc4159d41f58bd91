/*
 * Checks for a newer release and installs it. check_update() and install_update() do the work,
 * each with an updater of its own, and two sets of entry points share them: check_for_updates()
 * and update_app() return envelope text, while the table's rows return outcomes for command() to
 * handle. Installing runs in a fixed order of check, download and install, then restart, and ends
 * at the first step that fails or finds nothing to do.
 */
#include "desktop/commands/update_commands.hpp"

#include "core/log.hpp"
#include "core/async/notifier.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/result_writers.hpp"
#include "desktop/update/updater.hpp"

#include <boost/asio/this_coro.hpp>

#define QM_LOG_MODULE_PATH "app_lib::update"

namespace qm::desktop::update {

namespace {

constexpr std::string_view kLogTarget = "app_lib::update";

// Gives each updater failure the same code, so only the message tells which step failed.
qm::unexpected<CommandErrorInfo> updater_failure(std::string message) {
  return qm::unexpected(CommandErrorInfo{std::string(kUpdaterFailed), std::move(message), std::nullopt});
}

async::Task<Expected<std::unique_ptr<Updater>, std::string>> obtain(UpdaterSettings settings) {
  // The updater is created on the executor this coroutine runs on, so its work stays with the
  // caller's.
  auto executor = co_await boost::asio::this_coro::executor;
  auto updater = Updater::create(std::move(executor), std::move(settings));
  if (!updater) co_return unexpected("Failed to get updater: " + updater.error());
  co_return std::move(*updater);
}

async::Task<CommandOutcome<UpdateCheckResult>> check_update(UpdaterSettings settings) {
  auto updater = co_await obtain(std::move(settings));
  if (!updater) co_return updater_failure(std::move(updater.error()));
  const std::string running = (*updater)->current_version().to_string();
  auto checked = co_await (*updater)->check();
  if (!checked) co_return updater_failure("Failed to check for updates: " + checked.error());
  UpdateCheckResult result;
  result.current_version = running;
  // Two layers: `checked` without a value is a failed check, while a value holding nothing means
  // no newer release, which is a success.
  if (!*checked) {
    result.available_version = running;
    co_return result;
  }
  // Refers into `checked`, which must therefore outlive the reads below.
  const AvailableUpdate& update = **checked;
  result.available_version = update.version.to_string();
  result.release_date = update.release_date.value_or("Unknown release date");
  result.release_notes = update.notes.value_or("No release notes available");
  result.has_update = true;
  co_return result;
}

// True once the program has been asked to restart into the installed update.
async::Task<CommandOutcome<bool>> install_update(UpdaterSettings settings, std::shared_ptr<RestartHost> host) {
  auto updater = co_await obtain(std::move(settings));
  if (!updater) co_return updater_failure(std::move(updater.error()));
  auto checked = co_await (*updater)->check();
  if (!checked) co_return updater_failure("Failed to check for updates: " + checked.error());
  // False stands for two endings, nothing newer here and installed without a host below; callers
  // answer both as a success without data.
  if (!*checked) co_return false;

  DownloadProgress progress;
  progress.on_chunk = [](std::size_t, std::optional<std::uint64_t>) { QM_INFO(kLogTarget, "Downloading update"); };
  progress.on_finished = [] { QM_INFO(kLogTarget, "Update download finished"); };
  // The release is moved out of `checked`, so its fields must not be read after this line.
  auto installed = co_await (*updater)->download_and_install(std::move(**checked), std::move(progress));
  if (!installed) co_return updater_failure("Failed to install update: " + installed.error());
  QM_INFO(kLogTarget, "Update installed; restarting");
  // A program that cannot restart itself (a tool) runs the new version when
  // it is next started.
  if (!host) co_return false;
  host->request_restart();
  co_return true;
}

}  // namespace

async::Task<std::string> check_for_updates(UpdaterSettings settings) {
  auto checked = co_await check_update(std::move(settings));
  co_return command_envelope(std::move(checked), write_update_check_result);
}

async::Task<std::optional<std::string>> update_app(UpdaterSettings settings, std::shared_ptr<RestartHost> host) {
  auto installed = co_await install_update(std::move(settings), std::move(host));
  // The error is moved into an outcome of void, because the bool is only a signal between these
  // functions and never becomes data.
  if (!installed) co_return command_envelope(CommandOutcome<void>(qm::unexpected(std::move(installed.error()))), NoData{});
  // Must come before the success answer: a requested restart means there is no envelope to send.
  if (*installed) co_return std::nullopt;
  co_return command_envelope(CommandOutcome<void>(), NoData{});
}

}  // namespace qm::desktop::update

namespace qm::desktop {

namespace {

async::Task<CommandOutcome<update::UpdateCheckResult>> check_operation(AppState& state) {
  // The settings are taken by value, so the task works on its own copy and not on `state`.
  return update::check_update(state.updater_settings);
}

// After an installed update the program restarts and the call is never
// answered: the task waits here until the shutdown ends it.
async::Task<CommandOutcome<void>> update_operation(AppState& state) {
  auto installed = co_await update::install_update(state.updater_settings, state.restart);
  if (!installed) co_return qm::unexpected(std::move(installed.error()));
  if (!*installed) co_return CommandOutcome<void>();
  // Local to this coroutine and handed to nobody, so nothing can notify it and the wait cannot
  // finish normally.
  async::Notifier never;
  co_await never.wait();
  co_return CommandOutcome<void>();
}

}  // namespace

std::vector<CommandRow> update_commands() {
  return {command("check_for_updates", check_operation, write_update_check_result),
          command("update_app", update_operation, NoData{})};
}

}  // namespace qm::desktop
