// Which calls a page may make through the shell's invoke channel.
//
// A call names either a shell plug-in command, "plugin:<plug-in>|<command>",
// or one of the program's own commands (any other name). The shell decides
// before anything runs:
//   - a plug-in command passes only when the grant table holds its whole name
//     and the call comes from a page the program serves itself, in the window
//     labelled "main";
//   - a program command passes from such a page without a table lookup;
//   - everything else is refused with "Command {name} not allowed by ACL".
// A plug-in command that passes but that the shell does not provide is
// answered "Command {name} not found" by the caller of decide_call.
//
// The grant table is fixed at build time. It holds the default permission
// sets of the built-in plug-ins and of the shell-open plug-in, with two
// exceptions: the page cannot drive the updater plug-in (updates go through
// the program's two update commands only), and it can toggle the developer
// tools only in a debug build, the only build that has them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::desktop::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPluginPrefix = "plugin:";

#ifdef NDEBUG
inline constexpr bool kDeveloperTools = false;
#else
inline constexpr bool kDeveloperTools = true;
#endif

// Every granted command key, ordered by its bytes.
std::span<const std::string_view> granted_commands();

enum class CallRoute {
  Program,  // to the command dispatcher
  Plugin,   // to the shell's own plug-in commands
  Refused,  // answered with refusal_text(name)
};

struct CallOrigin {
  bool local_page = false;  // the page was served from the program's own files
  std::string_view window_label = kMainWindowLabel;
};

CallRoute decide_call(std::string_view name, const CallOrigin& origin);

// "Command {name} not allowed by ACL"
std::string refusal_text(std::string_view name);
// "Command {name} not found"
std::string not_found_text(std::string_view name);

}  // namespace qm::desktop::shell
