// The window's web view: its settings, the page-call channel, and the rule
// that keeps the main frame on the program's own origin.
#include "core/log.hpp"
#include "desktop/shell/access_control.hpp"
#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_internal.hpp"
#include "desktop/shell/shell_open.hpp"

namespace qm::desktop::shell {

#define QM_LOG_MODULE_PATH "app_lib::shell"

namespace {

constexpr const char* kViewStateKey = "qm-view-state";

// Hands a followed link that leaves the program's origin to the shell-open
// rule; anything else that would leave it is simply not followed.
void open_elsewhere(WebKitNavigationAction* action) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return;
  if (!webkit_navigation_action_is_user_gesture(action)) return;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !shell_open_allows(uri)) {
    QM_INFO("app_lib", "Link not opened: {}", uri ? uri : "");
    return;
  }
  open_with_default_handler(uri, [](std::optional<std::string> failure) {
    if (failure) QM_ERROR("app_lib", "{}", *failure);
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const auto& shell = *static_cast<const Shell*>(data);
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_program_page(shell, uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Another origin, or a new window: never in the program's window.
  open_elsewhere(action);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) ++view_state(view)->document;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  ++view_state(view)->document;
  QM_ERROR("app_lib", "The web view's process ended ({}); reloading the interface",
           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_load_uri(view, start_address(*view_state(view)->shell).c_str());
}

// Only a test driver may close the window through its view; a page cannot.
void on_close(WebKitWebView* view, gpointer) {
  auto* state = view_state(view);
  if (state->automation && state->shell->window) gtk_window_close(state->shell->window);
}

}  // namespace

ViewState::~ViewState() { g_signal_handlers_disconnect_by_data(content.get(), this); }

ViewState* view_state(WebKitWebView* view) {
  return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kViewStateKey));
}

std::string start_address(const Shell& shell) {
  const auto& development = shell.settings->development_server;
  return development ? development->address : std::string(kStartAddress);
}

bool is_program_page(const Shell& shell, const char* address) {
  const auto& development = shell.settings->development_server;
  return address && is_program_page(address, development ? &*development : nullptr);
}

GtkWidget* create_page_view(Shell& shell, bool controlled_by_automation) {
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kDeveloperTools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The interface is a document of text and controls, which the engine draws
  // well without its compositor. Composited, the web process holds the GL
  // buffers of every layer besides (all of them in its own memory where the
  // GL is software: virtual machines, remote desktops), and they grow with use.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  ObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string script(invoke_script());
  g_autoptr(WebKitUserScript) invoke = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), invoke);
  if (const auto& probe = shell.settings->probe) {
    g_autoptr(WebKitUserScript) added = webkit_user_script_new(probe->script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), added);
  }

  // The embedded files carry their policy in each answer (interface_scheme.cpp);
  // the development server's pages get theirs from the view.
  const auto& development = shell.settings->development_server;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context.get(), "settings", settings, "user-content-manager", content.get(),
      "is-controlled-by-automation", controlled_by_automation ? TRUE : FALSE, "default-content-security-policy",
      development ? development->policy.c_str() : nullptr, nullptr));

  auto* state = new ViewState;
  state->shell = &shell;
  state->view = view;
  state->content = std::move(content);
  state->automation = controlled_by_automation;
  g_object_set_data_full(G_OBJECT(view), kViewStateKey, state, [](gpointer p) { delete static_cast<ViewState*>(p); });
  connect_page_calls(*state);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
  webkit_web_view_load_uri(view, start_address(shell).c_str());
  return GTK_WIDGET(view);
}

}  // namespace qm::desktop::shell
