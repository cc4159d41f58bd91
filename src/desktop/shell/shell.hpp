// The desktop program's shell: one window, "main", showing the interface in
// a web view, on GTK 3 and WebKitGTK. Start here for the shell.
//
// run_shell() opens the display, creates the window with its web view
// (which loads quillmesh://localhost/index.html from the embedded files),
// then, once the event loop runs, calls the start-up hook on the main thread;
// the loop is stalled while the hook runs, so no page call is handled before
// it has returned. From then on every call of the page goes through the
// access check (access_control.hpp); the program's commands go to the
// invoker that the hook returned, the shell's own plug-in calls are answered
// here. Answers come back on the main thread; an answer for a page that has
// since reloaded, or a window that has closed, is dropped.
//
// Closing the window, SIGINT or SIGTERM ends the event loop and run_shell()
// returns; the caller then stops whatever the hook started.
//
// The main frame never leaves the program's own origin: a link to elsewhere
// is handed to the shell-open rule (shell_open.hpp) and the page stays; the
// page cannot open new windows.
//
// A program built for a development run hands the shell its development
// server (development_server.hpp): the window then loads that server's page
// under the development policy, and that server's origin counts as the
// program's own.
#pragma once

#include "core/result.hpp"
#include "desktop/shell/command_invoker.hpp"
#include "desktop/shell/embedded_files.hpp"
#include "desktop/shell/page_origin.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm::desktop::shell {

struct ShellSettings {
  const EmbeddedFiles* files = nullptr;  // REQUIRES: non-null, outlives run_shell()
  std::string app_version;               // the answer to "plugin:app|version"
  // Where the page's storage (localStorage and the like) persists; without
  // one it lives in memory only.
  std::optional<std::filesystem::path> web_data_dir;
  // Only in a development run; without it the window shows the embedded
  // files and nothing else.
  std::optional<DevelopmentServer> development_server;
  // Only in a test or benchmark program (page_origin.hpp).
  std::optional<PageProbe> probe;
};

// Runs on the main thread once the window exists. Returns the invoker of the
// program's commands, which must outlive run_shell(), or the failure's text.
using SetupHook = std::function<Expected<CommandInvoker*, std::string>()>;

enum class ShellEnd {
  Closed,       // the window was closed, or SIGINT/SIGTERM arrived
  StartFailed,  // the display could not be opened: nothing was shown
  SetupFailed,  // the start-up hook failed: `error` is its text
};

struct ShellOutcome {
  ShellEnd end = ShellEnd::Closed;
  std::string error;
};

// REQUIRES: called once per process, on the main thread.
ShellOutcome run_shell(int& argc, char**& argv, const ShellSettings& settings, const SetupHook& setup);

// Ends the event loop as closing the window does, so that run_shell()
// returns Closed. Callable from any thread; returns at once.
void request_shell_quit();

}  // namespace qm::desktop::shell
