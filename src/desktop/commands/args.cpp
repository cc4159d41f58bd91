/*
 * Looks up an argument's member in the call's object and words the rejection, naming both key and
 * command.
 */
#include "desktop/commands/args.hpp"

namespace qm::desktop {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Expected<const json::Value*, std::string> required_arg(const json::Value& args, std::string_view command,
                                                       std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    // The pointer leads into `args`, so it is good only while `args` lives unchanged.
    if (it != args.end()) return &*it;
  }
  return unexpected(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace qm::desktop
