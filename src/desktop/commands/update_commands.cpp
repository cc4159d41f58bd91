#include "desktop/commands/update_commands.hpp"

#include "core/log.hpp"
#include "core/async/notifier.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/response.hpp"
#include "desktop/update/updater.hpp"

#include <boost/asio/this_coro.hpp>

#define QM_LOG_MODULE_PATH "app_lib::update"

namespace qm::desktop::update {

namespace {

constexpr std::string_view kLogTarget = "app_lib::update";

struct UpdateCheckResult {
  std::string current_version;
  std::string available_version;
  std::string release_date;
  std::string release_notes;
  bool has_update = false;
};

std::string failure(std::string message) {
  return write_command_response(
      CommandResponse<Unit>::failure(CommandErrorInfo{std::string(kUpdaterFailed), std::move(message), std::nullopt}));
}

std::string answer(const UpdateCheckResult& result) {
  return write_command_response(CommandResponse<UpdateCheckResult>::ok(result),
                                [](json::Writer& writer, const UpdateCheckResult& data) {
                                  writer.begin_object();
                                  writer.key("currentVersion").string(data.current_version);
                                  writer.key("availableVersion").string(data.available_version);
                                  writer.key("releaseDate").string(data.release_date);
                                  writer.key("releaseNotes").string(data.release_notes);
                                  writer.key("hasUpdate").boolean(data.has_update);
                                  writer.end_object();
                                });
}

async::Task<Expected<std::unique_ptr<Updater>, std::string>> obtain(UpdaterSettings settings) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto updater = Updater::create(std::move(executor), std::move(settings));
  if (!updater) co_return unexpected("Failed to get updater: " + updater.error());
  co_return std::move(*updater);
}

}  // namespace

async::Task<std::string> check_for_updates(UpdaterSettings settings) {
  auto updater = co_await obtain(std::move(settings));
  if (!updater) co_return failure(std::move(updater.error()));
  const std::string running = (*updater)->current_version().to_string();
  auto checked = co_await (*updater)->check();
  if (!checked) co_return failure("Failed to check for updates: " + checked.error());
  UpdateCheckResult result;
  result.current_version = running;
  if (!*checked) {
    result.available_version = running;
    co_return answer(result);
  }
  const AvailableUpdate& update = **checked;
  result.available_version = update.version.to_string();
  result.release_date = update.release_date.value_or("Unknown release date");
  result.release_notes = update.notes.value_or("No release notes available");
  result.has_update = true;
  co_return answer(result);
}

async::Task<std::optional<std::string>> update_app(UpdaterSettings settings, std::shared_ptr<RestartHost> host) {
  auto updater = co_await obtain(std::move(settings));
  if (!updater) co_return failure(std::move(updater.error()));
  auto checked = co_await (*updater)->check();
  if (!checked) co_return failure("Failed to check for updates: " + checked.error());
  if (!*checked) co_return write_command_response(CommandResponse<Unit>::ok(Unit{}));

  DownloadProgress progress;
  progress.on_chunk = [](std::size_t, std::optional<std::uint64_t>) { QM_INFO(kLogTarget, "Downloading update"); };
  progress.on_finished = [] { QM_INFO(kLogTarget, "Update download finished"); };
  auto installed = co_await (*updater)->download_and_install(std::move(**checked), std::move(progress));
  if (!installed) co_return failure("Failed to install update: " + installed.error());
  QM_INFO(kLogTarget, "Update installed; restarting");
  // A program that cannot restart itself (a tool) runs the new version when
  // it is next started.
  if (!host) co_return write_command_response(CommandResponse<Unit>::ok(Unit{}));
  host->request_restart();
  co_return std::nullopt;
}

}  // namespace qm::desktop::update

namespace qm::desktop {

namespace {

async::Task<CommandReply> check_row(json::Value, std::shared_ptr<AppState> state) {
  auto check = update::check_for_updates(state->updater_settings);
  co_return co_await std::move(check);
}

// After an installed update the program restarts and the call is never
// answered: the task waits here until the shutdown ends it.
async::Task<CommandReply> update_row(json::Value, std::shared_ptr<AppState> state) {
  auto update = update::update_app(state->updater_settings, state->restart);
  auto answer = co_await std::move(update);
  if (answer) co_return std::move(*answer);
  async::Notifier never;
  co_await never.wait();
  co_return unexpected(std::string("the program is restarting"));
}

}  // namespace

std::vector<CommandRow> update_commands() { return {{"check_for_updates", check_row}, {"update_app", update_row}}; }

}  // namespace qm::desktop
