/*
 * Compares the name exactly with the one command routed here, handing arguments and state on to
 * it, and rejects other names without running anything.
 */
#include "desktop/commands/dispatch.hpp"

#include "desktop/commands/discover_resources.hpp"

namespace qm::desktop {

async::Task<Expected<std::string, std::string>> call_command(std::string name, json::Value args,
                                                             std::shared_ptr<AppState> state) {
  if (name == "discover_resources") co_return co_await discover_resources(std::move(args), std::move(state));
  co_return unexpected("unknown command " + name);
}

}  // namespace qm::desktop
