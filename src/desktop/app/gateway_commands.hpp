// The program's commands as the shell calls them: each call one task on the
// gateway's runtime, answered with the command's envelope or its rejection.
#pragma once

#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/shell/command_invoker.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qm::desktop {

// What the two update commands answer while the program has no update endpoint.
std::string updater_unavailable_response();

class GatewayCommands final : public shell::CommandInvoker {
 public:
  GatewayCommands(async::Executor executor, std::shared_ptr<AppState> state);
  ~GatewayCommands() override;  // ends every call still running, unanswered

  void invoke(std::string name, std::string args_json, shell::AnswerCallback answer) override;

  // Ends every call still running, unanswered; waits for them at most a few seconds.
  // REQUIRES: a thread outside the runtime.
  void stop();

 private:
  async::Executor executor_;
  std::shared_ptr<AppState> state_;
  async::TaskSet calls_;
};

}  // namespace qm::desktop
