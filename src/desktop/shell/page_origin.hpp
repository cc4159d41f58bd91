// The program's own origin, from which the shell serves the interface, and
// the channel through which the page calls the shell.
#pragma once

#include <string>
#include <string_view>

namespace qm::desktop::shell {

inline constexpr std::string_view kInterfaceScheme = "quillmesh";
inline constexpr std::string_view kInterfaceHost = "localhost";
inline constexpr std::string_view kStartAddress = "quillmesh://localhost/index.html";

// True for an address of the program's own origin: scheme "quillmesh", host
// "localhost", no user or port ("quillmesh://localhost/...").
bool is_interface_address(std::string_view address);

// True for an address of `origin` ("scheme://host[:port]", as the address
// writes it): the origin followed by nothing, "/", "?" or "#".
bool is_address_of(std::string_view origin, std::string_view address);

// The interface's development server in a development run (make dev; see
// development_server.hpp). Only a program built for one has it.
struct DevelopmentServer {
  std::string address;  // what the window loads in place of kStartAddress
  std::string origin;   // its pages count as the program's own
  std::string policy;   // the content security policy of every page the window shows
};

// True for a page that the program provides: one of its own origin, or, in a
// development run (`development` not null), one of the development server's.
bool is_program_page(std::string_view address, const DevelopmentServer* development);

// The name of the script-message channel, window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kMessageChannel = "quillmesh";

// The script injected at the start of every document of the main frame. It
// defines window.__QUILLMESH_IPC__.invoke(name, args) -> Promise, which
// resolves with the call's JSON answer or rejects with its text (a string).
// The arguments travel as JSON text: {name: string, args: string}.
std::string_view invoke_script();

}  // namespace qm::desktop::shell
