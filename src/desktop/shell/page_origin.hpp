// The program's own origin, from which the shell serves the interface, and
// the channel through which the page calls the shell.
#pragma once

#include <string_view>

namespace qm::desktop::shell {

inline constexpr std::string_view kInterfaceScheme = "quillmesh";
inline constexpr std::string_view kInterfaceHost = "localhost";
inline constexpr std::string_view kStartAddress = "quillmesh://localhost/index.html";

// True for an address of the program's own origin: scheme "quillmesh", host
// "localhost", no user or port ("quillmesh://localhost/...").
bool is_interface_address(std::string_view address);

// The name of the script-message channel, window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kMessageChannel = "quillmesh";

// The script injected at the start of every document of the main frame. It
// defines window.__QUILLMESH_IPC__.invoke(name, args) -> Promise, which
// resolves with the call's JSON answer or rejects with its text (a string).
// The arguments travel as JSON text: {name: string, args: string}.
std::string_view invoke_script();

}  // namespace qm::desktop::shell
