#include "desktop/shell/shell_open.hpp"

#include "desktop/commands/command.hpp"

#include <fmt/format.h>

#include <array>

namespace qm::desktop::shell {

namespace {

bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool shell_open_allows(std::string_view address) {
  static constexpr std::array kSchemes = std::to_array<std::string_view>({"mailto:", "tel:", "http://", "https://"});
  for (auto scheme : kSchemes) {
    if (!address.starts_with(scheme)) continue;
    const std::string_view rest = address.substr(scheme.size());
    // One word character at least, then one more character that is no line
    // feed: when the first two are word characters that holds; otherwise the
    // word run is exactly one long and the character after it decides.
    if (rest.size() < 2 || !is_ascii_word(rest[0])) continue;
    if (rest[1] != '\n') return true;
  }
  return false;
}

Expected<std::string, std::string> shell_open_address(const json::Value& args) {
  const auto path = args.is_object() ? args.find("path") : args.end();
  if (!args.is_object() || path == args.end()) {
    return unexpected(invalid_args("path", "open", "command open missing required key path"));
  }
  if (!path->is_string()) {
    return unexpected(invalid_args("path", "open", "invalid type: expected a string"));
  }
  if (const auto with = args.find("with"); with != args.end() && !with->is_null()) {
    return unexpected(invalid_args("with", "open", "opening with a chosen program is not supported"));
  }
  std::string address = path->get<std::string>();
  if (!shell_open_allows(address)) {
    return unexpected(fmt::format("Scoped command argument at position 0 was found, but failed regex validation {}",
                                  kShellOpenPattern));
  }
  return address;
}

std::string shell_open_failure_text(std::string_view system_error) {
  return fmt::format("Scoped shell IO error: {}", system_error);
}

}  // namespace qm::desktop::shell
