// Calls from the page: the access check, the program's commands through the
// invoker, the shell's own plug-in calls, and the answers on the main thread.
#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "desktop/shell/access_control.hpp"
#include "desktop/shell/handles.hpp"
#include "desktop/shell/page_call_limit.hpp"
#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_internal.hpp"
#include "desktop/shell/shell_open.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace qm::desktop::shell {

#define QM_LOG_MODULE_PATH "app_lib::shell"

namespace {

// One call waiting for its answer. Holds the reply and the calling
// message's context until the answer is given, and lets go of both then,
// whoever still holds the call; holds the view only weakly: the answer is
// given only if the view still exists and still shows the document that
// called.
class PendingCall {
 public:
  PendingCall(ViewState& state, JSCValue* message, WebKitScriptMessageReply* reply)
      : context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        reply_(webkit_script_message_reply_ref(reply)),
        view_(state.view),
        document_(state.document) {}

  // REQUIRES: the main thread.
  void answer(const CommandAnswer& answer) {
    const ReplyRef reply = std::move(reply_);
    const ObjectRef<JSCContext> context = std::move(context_);
    if (!reply) return;  // answered already
    const auto view = view_.get();
    if (!view) return;  // the window has closed
    if (view_state(view.get())->document != document_) return;  // the page has reloaded or gone elsewhere
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply.get(), answer.error().c_str());
      return;
    }
    // The page gets the answer's JSON text and parses it itself. The string
    // is made in the calling message's own context and lives only as long as
    // this reply: a value of any other context handed to the page (or an
    // object built here) ends in the script engine freeing it twice.
    g_autoptr(JSCValue) value = jsc_value_new_string(context.get(), answer->c_str());
    webkit_script_message_reply_return_value(reply.get(), value);
  }

 private:
  ObjectRef<JSCContext> context_;  // the calling message's
  ReplyRef reply_;
  WeakRef<WebKitWebView> view_;
  std::uint64_t document_;
};

// The reply and the message's context belong to the main thread: a call
// dropped elsewhere unanswered (a command stopped with the program) is
// released there.
void release_on_main_thread(PendingCall* call) {
  if (g_main_context_is_owner(g_main_context_default())) {
    delete call;
    return;
  }
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_callback(
      source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, call,
      [](gpointer p) { delete static_cast<PendingCall*>(p); });
  g_source_attach(source, g_main_context_default());
}

// Gives the answer on the main thread, whichever thread it comes from.
AnswerCallback answer_on_main_thread(std::shared_ptr<PendingCall> call) {
  return [call = std::move(call)](CommandAnswer answer) mutable {
    struct Delivery {
      std::shared_ptr<PendingCall> call;
      CommandAnswer answer;
    };
    auto* delivery = new Delivery{std::move(call), std::move(answer)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Delivery*>(p);
          d->call->answer(d->answer);
          return G_SOURCE_REMOVE;
        },
        delivery, [](gpointer p) { delete static_cast<Delivery*>(p); });
  };
}

// A call's text member `name`: nothing when it is missing or not text;
// `too_large` when its UTF-8 would be longer than a call may carry, judged
// from its length before the text is copied out of the script engine.
struct TextMember {
  std::optional<std::string> text;
  bool too_large = false;
};

TextMember text_property(JSCValue* object, const char* name) {
  TextMember out;
  g_autoptr(JSCValue) member = jsc_value_object_get_property(object, name);
  if (!member || !jsc_value_is_string(member)) return out;
  // Each UTF-16 unit is at least one byte of UTF-8.
  g_autoptr(JSCValue) length = jsc_value_object_get_property(member, "length");
  if (length && jsc_value_is_number(length) && call_too_large(static_cast<std::size_t>(jsc_value_to_double(length)))) {
    out.too_large = true;
    return out;
  }
  g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(member);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (call_too_large(size)) {
    out.too_large = true;
  } else {
    out.text.emplace(data ? data : "", size);
  }
  return out;
}

void call_plugin(ViewState& state, const std::string& name, const std::string& args_json, AnswerCallback answer) {
  if (name == "plugin:app|version") {
    answer(nlohmann::json(state.shell->settings->app_version).dump());
    return;
  }
  if (name == "plugin:shell|open") {
    auto args = json::parse(args_json);
    if (!args) {
      answer(unexpected(fmt::format("invalid args for command `{}`: {}", name, args.error().to_string())));
      return;
    }
    auto address = shell_open_address(*args);
    if (!address) {
      answer(unexpected(std::move(address.error())));
      return;
    }
    open_with_default_handler(*address, [answer = std::move(answer)](std::optional<std::string> failure) {
      if (failure) {
        answer(unexpected(shell_open_failure_text(*failure)));
      } else {
        answer(std::string("null"));
      }
    });
    return;
  }
  if (kDeveloperTools && name == "plugin:webview|internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(state.view);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    answer(std::string("null"));
    return;
  }
  answer(unexpected(not_found_text(name)));
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  auto answer = answer_on_main_thread(
      std::shared_ptr<PendingCall>(new PendingCall(state, message, reply), release_on_main_thread));
  const auto name = jsc_value_is_object(message) ? text_property(message, "name") : TextMember{};
  auto args = jsc_value_is_object(message) ? text_property(message, "args") : TextMember{};
  if (name.text && args.too_large) {
    answer(oversized_call_answer(*name.text));
    return TRUE;
  }
  if (!name.text || !args.text) {
    answer(unexpected(std::string("A call names a command (text) and carries its arguments as JSON text")));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(state.view);
  const CallOrigin origin{is_program_page(*state.shell, uri), kMainWindowLabel};
  switch (decide_call(*name.text, origin)) {
    case CallRoute::Refused:
      answer(unexpected(refusal_text(*name.text)));
      break;
    case CallRoute::Plugin:
      call_plugin(state, *name.text, *args.text, std::move(answer));
      break;
    case CallRoute::Program:
      if (!state.shell->invoker) {
        answer(unexpected(not_found_text(*name.text)));
        break;
      }
      state.shell->invoker->invoke(*name.text, std::move(*args.text), std::move(answer));
      break;
  }
  return TRUE;
}

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  QM_INFO("app_lib::shell", "Page probe: {}", text);
}

}  // namespace

void connect_page_calls(ViewState& state) {
  const std::string channel(kMessageChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(state.content.get(), channel.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(state.content.get(), signal.c_str(), G_CALLBACK(on_page_call), &state);
  if (state.shell->settings->probe) {
    const std::string probe(kProbeChannel);
    webkit_user_content_manager_register_script_message_handler(state.content.get(), probe.c_str());
    g_signal_connect(state.content.get(), ("script-message-received::" + probe).c_str(), G_CALLBACK(on_probe_message),
                     nullptr);
  }
}

}  // namespace qm::desktop::shell
