#include "desktop/app/gateway_commands.hpp"

#include "core/json/reader.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/response.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>

namespace qm::desktop {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);

async::Task<void> run_call(std::string name, std::string args_json, std::shared_ptr<AppState> state,
                           shell::AnswerCallback answer) {
  auto args = json::parse(args_json);
  if (!args) {
    answer(unexpected(fmt::format("the arguments of command {} are not JSON: {}", name, args.error().to_string())));
    co_return;
  }
  if (name == "check_for_updates" || name == "update_app") {
    answer(updater_unavailable_response());
    co_return;
  }
  Expected<std::string, std::string> result = unexpected(std::string());
  try {
    auto call = call_command(name, std::move(*args), std::move(state));
    result = co_await std::move(call);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    result = unexpected(fmt::format("Command {} failed: {}", name, error.what()));
  } catch (const std::exception& error) {
    result = unexpected(fmt::format("Command {} failed: {}", name, error.what()));
  }
  answer(std::move(result));
}

}  // namespace

std::string updater_unavailable_response() {
  return write_command_response(CommandResponse<Unit>::failure(
      CommandErrorInfo{"UPDATER-FAILED", "Failed to get updater: Updater does not have any endpoints set.", {}}));
}

GatewayCommands::GatewayCommands(async::Executor executor, std::shared_ptr<AppState> state)
    : executor_(executor), state_(std::move(state)), calls_(executor) {}

GatewayCommands::~GatewayCommands() = default;

void GatewayCommands::invoke(std::string name, std::string args_json, shell::AnswerCallback answer) {
  calls_.spawn(run_call(std::move(name), std::move(args_json), state_, std::move(answer)), "command");
}

void GatewayCommands::stop() {
  calls_.abort_all();
  auto wait = [](async::TaskSet* calls) -> async::Task<void> {
    auto joined = calls->join_all();
    co_await async::with_timeout(std::move(joined), kStopGrace);
  };
  async::block_on(executor_, wait(&calls_));
}

}  // namespace qm::desktop
