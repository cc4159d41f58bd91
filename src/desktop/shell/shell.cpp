/*
 * Runs the desktop program's GTK event loop around one window with a web view, from opening the
 * display to releasing the web context. A single static Shell carries the state and is passed as
 * user data to the callbacks here. The context must exist before the view that uses it, and the
 * window before the view is put into it. Closing the window, a stop signal, a quit request and a
 * failed start-up hook all end the same loop, after which run_shell() tears down whatever is left.
 */
#include "desktop/shell/shell.hpp"

#include "core/log.hpp"
#include "desktop/shell/access_control.hpp"
#include "desktop/shell/memory_pressure.hpp"
#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_internal.hpp"
#include "desktop/shell/window_icon.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

namespace qm::desktop::shell {

#define QM_LOG_MODULE_PATH "app_lib::shell"

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 1000;
constexpr int kMinWidth = 1101;
constexpr int kMinHeight = 800;

ObjectRef<WebKitWebContext> create_context(Shell& shell) {
  g_autoptr(WebKitWebsiteDataManager) data = nullptr;
  if (shell.settings->web_data_dir) {
    const auto base = *shell.settings->web_data_dir;
    data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                           (base / "cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  g_autoptr(WebKitMemoryPressureSettings) pressure = new_memory_pressure_settings();
  // The data manager and the pressure settings are properties that can only be given at
  // construction, hence g_object_new() with both ready beforehand.
  ObjectRef<WebKitWebContext> owned(WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr)));
  WebKitWebContext* context = owned.get();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kInterfaceScheme);
  // The handler keeps a plain pointer to the Shell, with no destroy callback, so the Shell has to
  // outlive the context.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_interface_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return owned;
}

// Makes `view` the window's only child. A GtkWindow holds just one, so the old view must be
// removed first; that drops the window's reference to it. The window owns the new view, and
// shell.view merely points at it.
void show_view(Shell& shell, GtkWidget* view) {
  if (shell.view) gtk_container_remove(GTK_CONTAINER(shell.window), shell.view);
  shell.view = view;
  gtk_container_add(GTK_CONTAINER(shell.window), view);
  gtk_widget_show_all(GTK_WIDGET(shell.window));
}

// A test driver (WebKit's WebDriver) asks for a view it controls: it takes the
// window's place, with the same page and channel. Possible only when WebKit's
// own inspector server was enabled for this process by whoever started it.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.window) return nullptr;
  GtkWidget* view = create_page_view(shell, true);
  show_view(shell, view);
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillmesh");
  unsigned major = 0, minor = 0, micro = 0;
  // Fields that do not parse stay 0: "2.1" becomes 2.1.0, and "1.4.2-beta" becomes 1.4.2.
  std::sscanf(shell.settings->app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), &shell);
}

GtkWindow* create_window(Shell& shell) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "quillmesh");
  gtk_window_set_role(window, std::string(kMainWindowLabel).c_str());
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  const auto& pixels = window_icon();
  // The pixbuf uses the pixels in place without copying them, which works because window_icon()
  // returns a static array; so no free function is passed. A row is 32 * 4 = 128 bytes.
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  // Clearing the pointers tells the other callbacks that the window is gone. The level check
  // matters because run_shell() may also destroy the window after the loop has ended, when there
  // is no loop left to quit.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& shell = *static_cast<Shell*>(data);
                     shell.window = nullptr;
                     shell.view = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &shell);
  return window;
}

// GLib calls this from the event loop, not in signal context, so GTK calls are allowed. Destroying
// the window quits the loop through its "destroy" handler; without a window the loop is quit
// directly.
gboolean on_stop_signal(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  QM_INFO("app_lib", "Stop requested by signal");
  if (shell.window) {
    gtk_widget_destroy(GTK_WIDGET(shell.window));
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void request_shell_quit() {
  // Runs on the main thread, in the event loop's own time.
  g_idle_add(
      [](gpointer) -> gboolean {
        // A request made before the loop starts stays queued until it runs.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

ShellOutcome run_shell(int& argc, char**& argv, const ShellSettings& settings, const SetupHook& setup) {
  static Shell shell;  // lives as long as the process: late answers may still look at it
  shell.settings = &settings;
  if (!gtk_init_check(&argc, &argv)) {
    return {ShellEnd::StartFailed, "cannot open the display"};
  }
  g_set_prgname("quillmesh");
  g_set_application_name("quillmesh");

  shell.context = create_context(shell);
  webkit_web_context_set_automation_allowed(shell.context.get(), TRUE);
  g_signal_connect(shell.context.get(), "automation-started", G_CALLBACK(on_automation_started), &shell);

  shell.window = create_window(shell);
  show_view(shell, create_page_view(shell, false));

  g_unix_signal_add(SIGINT, on_stop_signal, &shell);
  g_unix_signal_add(SIGTERM, on_stop_signal, &shell);

  // The start-up hook runs once the loop runs, with the window up; the loop
  // handles nothing else until it returns.
  struct Start {
    Shell* shell;
    const SetupHook* setup;
  } start{&shell, &setup};
  // High priority puts the hook ahead of ordinary events and of the stop signals, so a SIGINT
  // during start-up is handled after the hook returns. The source points at `start` on this stack
  // frame, which gtk_main() below keeps alive meanwhile.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Start*>(p);
        auto invoker = (*s->setup)();
        if (!invoker) {
          // The outcome is stored before quitting, since run_shell() returns it once the loop
          // ends. On success it keeps its default, Closed.
          s->shell->outcome = {ShellEnd::SetupFailed, std::move(invoker.error())};
          gtk_main_quit();
        } else {
          s->shell->invoker = *invoker;
        }
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);

  gtk_main();
  // The window is still there when the hook failed or request_shell_quit() ended the loop. The
  // pointer is cleared first so that callbacks during destruction find no window.
  if (shell.window) {
    GtkWidget* window = GTK_WIDGET(shell.window);
    shell.window = nullptr;
    gtk_widget_destroy(window);
  }
  // The static Shell outlives this call but the invoker need not, so no pointer to it may remain.
  shell.invoker = nullptr;
  // Ends the web view's processes with the context, before the caller stops the rest.
  shell.context.reset();
  return shell.outcome;
}

}  // namespace qm::desktop::shell
