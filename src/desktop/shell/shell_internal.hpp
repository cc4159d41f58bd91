// What the shell's GTK units share. Included only by the shell's own units.
#pragma once

#include "desktop/shell/handles.hpp"
#include "desktop/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::desktop::shell {

// One per process, on the main thread, alive from the start of run_shell()
// until the process ends.
struct Shell {
  const ShellSettings* settings = nullptr;
  CommandInvoker* invoker = nullptr;  // set once the start-up hook has returned
  ObjectRef<WebKitWebContext> context;
  GtkWindow* window = nullptr;        // null once destroyed
  GtkWidget* view = nullptr;          // the window's current web view
  ShellOutcome outcome;
};

// Attached to each web view ("qm-view-state"); freed with the view.
struct ViewState {
  Shell* shell = nullptr;
  WebKitWebView* view = nullptr;
  ObjectRef<WebKitUserContentManager> content;  // one per view, so a message names its view
  bool automation = false;
  // Advances whenever the view shows a new document (or its web process
  // ends): an answer for an older document is dropped.
  std::uint64_t document = 0;
  ~ViewState();
};

ViewState* view_state(WebKitWebView* view);

// The address the window loads: the start page, or the development server's.
std::string start_address(const Shell& shell);

// True for a page that the program provides (page_origin.hpp), with the
// development server's pages in a development run; false for no address.
bool is_program_page(const Shell& shell, const char* address);

// The URI scheme handler that serves the embedded files.
void serve_interface_request(WebKitURISchemeRequest* request, gpointer shell);

// A new web view for the window, loading the start address.
GtkWidget* create_page_view(Shell& shell, bool controlled_by_automation);

// Connects the page-call channel of a view (page_calls.cpp).
void connect_page_calls(ViewState& state);

// Opens `address` with the system's default handler when the shell-open rule
// allows it; `done` gets the failure text, or nothing on success.
void open_with_default_handler(const std::string& address, std::function<void(std::optional<std::string>)> done);

}  // namespace qm::desktop::shell
