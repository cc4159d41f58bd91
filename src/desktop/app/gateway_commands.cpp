/*
 * Runs each call from the shell as a separate task on the gateway host. The task parses the JSON
 * arguments, awaits the command found by name and hands its reply to the callback. Exceptions
 * become rejections naming the command, except cancellation, which ends the task.
 */
#include "desktop/app/gateway_commands.hpp"

#include "core/json/reader.hpp"
#include "desktop/commands/command_table.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace qm::desktop {

namespace {

// The strings and the callback are taken by value because the coroutine can run on after invoke()
// has returned.
async::Task<void> run_call(std::string name, std::string args_json, AppState& state,
                           shell::AnswerCallback answer) {
  auto args = json::parse(args_json);
  if (!args) {
    answer(unexpected(fmt::format("the arguments of command {} are not JSON: {}", name, args.error().to_string())));
    co_return;
  }
  CommandReply reply = unexpected(std::string());
  try {
    auto call = CommandTable::application().call(name, std::move(*args), state);
    reply = co_await std::move(call);
  } catch (const boost::system::system_error& error) {
    // Rethrown, a cancellation skips the answer below; turned into a reply, it would reach the
    // shell during shutdown.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    reply = unexpected(fmt::format("Command {} failed: {}", name, error.what()));
  } catch (const std::exception& error) {
    reply = unexpected(fmt::format("Command {} failed: {}", name, error.what()));
  }
  answer(std::move(reply));
}

}  // namespace

GatewayCommands::GatewayCommands(gateway::GatewayHost& host, AppState& state) : host_(host), state_(state) {}

void GatewayCommands::invoke(std::string name, std::string args_json, shell::AnswerCallback answer) {
  host_.spawn(run_call(std::move(name), std::move(args_json), state_, std::move(answer)), "command");
}

}  // namespace qm::desktop
