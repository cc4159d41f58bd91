// webkit_floor [DIR | --replies CALLS BATCH]
//
// The floors under the desktop program's start and page calls, for
// bench/desktop_shell.mjs: a bare WebKitGTK window of the program's size and
// rendering settings with nothing of ours. Without arguments it shows a static page whose script
// reports when it runs. With --replies the static page times CALLS round
// trips of WebKit's own message channel with a reply (a handler answering
// each at once with a short JSON text made in the message's context, as the
// program's shell answers), the mean of each batch of BATCH calls, and
// reports the samples ({"step":"replies","samples":[ms...]}). With DIR it
// serves the files of DIR (the built interface) from a scheme of its own, as
// the program serves its embedded files, and adds the script of the file
// named by QM_PAGE_PROBE at the start of each document (a stand-in for the
// shell's call channel, whose calls can make their round trip through the
// channel that --replies times). Each text the page posts to
// window.webkit.messageHandlers.quillmesh_probe is printed on standard output,
// one line each. Ends when its window closes or on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kStaticPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title></head>
<body><p>A static page.</p>
<script>
window.webkit.messageHandlers.quillmesh_probe.postMessage(JSON.stringify({ step: "script", at: performance.timeOrigin + performance.now() }));
</script></body></html>)html";

// The static page's script for --replies: the samples posted once measured.
constexpr const char* kRepliesScript = R"js(
(async () => {
  const channel = window.webkit.messageHandlers.quillmesh_floor;
  const calls = Number(document.body.dataset.calls), batch = Number(document.body.dataset.batch);
  for (let i = 0; i < 50; i++) JSON.parse(await channel.postMessage({ name: "get_servers", args: "{}" }));
  const samples = [];
  for (let i = 0; i < calls; i += batch) {
    const start = performance.now();
    for (let k = 0; k < batch; k++) JSON.parse(await channel.postMessage({ name: "get_servers", args: "{}" }));
    samples.push((performance.now() - start) / batch);
  }
  window.webkit.messageHandlers.quillmesh_probe.postMessage(JSON.stringify({ step: "replies", samples }));
})();
)js";

constexpr const char* kReplyText = R"({"success":true,"data":{"servers":[]}})";

gboolean on_floor_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  g_autoptr(JSCValue) value = jsc_value_new_string(jsc_value_get_context(message), kReplyText);
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

const char* content_type(const std::string& path) {
  auto ends = [&](const char* end) { return path.ends_with(end); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer dir) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/index.html";
  std::string full = static_cast<const char*>(dir) + path;
  if (!g_file_test(full.c_str(), G_FILE_TEST_IS_REGULAR)) full = static_cast<const char*>(dir) + std::string("/index.html");
  std::string body = read_file(full);
  g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), content_type(full));
}

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  g_autofree char* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool replies = argc > 3 && std::string(argv[1]) == "--replies";
  const char* dir = argc > 1 && !replies ? argv[1] : nullptr;

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (dir) {
    webkit_web_context_register_uri_scheme(context, "floor", serve, const_cast<char*>(dir), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "quillmesh_probe");
  g_signal_connect(content, "script-message-received::quillmesh_probe", G_CALLBACK(on_probe), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmesh_floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quillmesh_floor", G_CALLBACK(on_floor_call), nullptr);
  if (const char* probe = std::getenv("QM_PAGE_PROBE"); probe && *probe) {
    const std::string script = read_file(probe);
    g_autoptr(WebKitUserScript) added = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, added);
  }
  // Drawn as the program's window is (shell/page_view.cpp): without the compositor.
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 1000);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_widget_show_all(window);
  if (dir) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  } else if (replies) {
    const std::string page = std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>") +
                             "<body data-calls=\"" + argv[2] + "\" data-batch=\"" + argv[3] + "\"><script>" +
                             kRepliesScript + "</script></body></html>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kStaticPage, "about:blank");
  }
  gtk_main();
  return 0;
}
