// Calling a command by its name, as the desktop shell's dispatcher does.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "desktop/commands/app_state.hpp"

#include <memory>
#include <string>

namespace qm::desktop {

// The command's answer (its envelope's text) or the call's rejection text;
// an unknown name is rejected with "unknown command {name}".
async::Task<Expected<std::string, std::string>> call_command(std::string name, json::Value args,
                                                             std::shared_ptr<AppState> state);

}  // namespace qm::desktop
