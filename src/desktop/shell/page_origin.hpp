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

// A script of a test or benchmark program (tests/desktop/probe_main.cpp):
// the window adds it to every document of the main frame after the invoke
// script, and writes each text the page posts to
// window.webkit.messageHandlers.quillmesh_probe to the log as an INFO record
// "Page probe: <text>" (target "app_lib::shell"). It lets such a program
// drive and time its page without WebDriver. A shipped program has none: no
// script, no channel.
struct PageProbe {
  std::string script;
};
inline constexpr std::string_view kProbeChannel = "quillmesh_probe";

// The name of the script-message channel, window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kMessageChannel = "quillmesh";

// The script injected at the start of every document of the main frame. It
// defines window.__QUILLMESH_IPC__.invoke(name, args) -> Promise, which
// resolves with the JSON text of the call's answer (a string, which the page
// parses) or rejects with its text (a string).
// The arguments travel as JSON text: {name: string, args: string}.
std::string_view invoke_script();

}  // namespace qm::desktop::shell
