// The command "discover_resources": the server being defined is connected
// once and its tools, prompts, resources and resource templates are listed.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "desktop/commands/app_state.hpp"

#include <memory>
#include <string>

namespace qm::desktop {

// Argument "request": a DiscoverResourcesRequest ({"form": ServerFormData}).
// The envelope's text, with {"discovered": ...} as its data; or the call's
// rejection text when the argument cannot be read.
async::Task<Expected<std::string, std::string>> discover_resources(json::Value args, std::shared_ptr<AppState> state);

}  // namespace qm::desktop
