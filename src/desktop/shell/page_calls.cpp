// Calls from the page: the access check, the program's commands through the
// invoker, the shell's own plug-in calls, and the answers on the main thread.
#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "desktop/shell/access_control.hpp"
#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_internal.hpp"
#include "desktop/shell/shell_open.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace qm::desktop::shell {

#define QM_LOG_MODULE_PATH "app_lib::shell"

namespace {

// One call waiting for its answer. Holds the reply, and the view only weakly:
// the answer is given only if the view still exists and still shows the
// document that called.
class PendingCall {
 public:
  PendingCall(ViewState& state, WebKitScriptMessageReply* reply)
      : shell_(state.shell), reply_(webkit_script_message_reply_ref(reply)), document_(state.document) {
    g_weak_ref_init(&view_, state.view);
  }
  ~PendingCall() {
    g_weak_ref_clear(&view_);
    webkit_script_message_reply_unref(reply_);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // REQUIRES: the main thread.
  void answer(const CommandAnswer& answer) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
    if (!view) return;  // the window has closed
    const bool same_document = view_state(view)->document == document_;
    g_object_unref(view);
    if (!same_document) return;  // the page has reloaded or gone elsewhere
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
      return;
    }
    if (!shell_->values) shell_->values = jsc_context_new();
    JSCValue* value = jsc_value_new_from_json(shell_->values, answer->c_str());
    if (!value || jsc_context_get_exception(shell_->values)) {
      jsc_context_clear_exception(shell_->values);
      if (value) g_object_unref(value);
      webkit_script_message_reply_return_error_message(reply_, "The answer is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  Shell* shell_;
  WebKitScriptMessageReply* reply_;
  GWeakRef view_;
  std::uint64_t document_;
};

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

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* member = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (member && jsc_value_is_string(member)) {
    char* text = jsc_value_to_string(member);
    out = text;
    g_free(text);
  }
  if (member) g_object_unref(member);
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
  auto answer = answer_on_main_thread(std::make_shared<PendingCall>(state, reply));
  const auto name = jsc_value_is_object(message) ? string_property(message, "name") : std::nullopt;
  const auto args = jsc_value_is_object(message) ? string_property(message, "args") : std::nullopt;
  if (!name || !args) {
    answer(unexpected(std::string("A call names a command (text) and carries its arguments as JSON text")));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(state.view);
  const CallOrigin origin{is_program_page(*state.shell, uri), kMainWindowLabel};
  switch (decide_call(*name, origin)) {
    case CallRoute::Refused:
      answer(unexpected(refusal_text(*name)));
      break;
    case CallRoute::Plugin:
      call_plugin(state, *name, *args, std::move(answer));
      break;
    case CallRoute::Program:
      if (!state.shell->invoker) {
        answer(unexpected(not_found_text(*name)));
        break;
      }
      state.shell->invoker->invoke(*name, *args, std::move(answer));
      break;
  }
  return TRUE;
}

}  // namespace

void connect_page_calls(ViewState& state) {
  const std::string channel(kMessageChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(state.content, channel.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(state.content, signal.c_str(), G_CALLBACK(on_page_call), &state);
}

}  // namespace qm::desktop::shell
