// The program's commands as the shell calls them: each call one task of the
// gateway host, through the command table, answered with the command's
// envelope or its rejection.
#pragma once

#include "desktop/commands/app_state.hpp"
#include "desktop/shell/command_invoker.hpp"
#include "gateway/host/gateway_host.hpp"

#include <memory>
#include <string>

namespace qm::desktop {

class GatewayCommands final : public shell::CommandInvoker {
 public:
  // REQUIRES: `host` and `state` outlive this object, and `state` outlives
  // the host's tasks; a call still running when the host shuts down ends
  // unanswered.
  GatewayCommands(gateway::GatewayHost& host, AppState& state);

  void invoke(std::string name, std::string args_json, shell::AnswerCallback answer) override;

 private:
  gateway::GatewayHost& host_;
  AppState& state_;
};

}  // namespace qm::desktop
