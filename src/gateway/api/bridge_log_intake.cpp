/*
 * Recognises a bridge's log notices, as raw text or as parsed JSON, and writes them to the log,
 * filling in defaults for fields that are absent or not strings.
 */
#include "gateway/api/bridge_log_intake.hpp"

#include "core/bridge_notice.hpp"

#include <string>

namespace qm::gateway::api {

#define QM_LOG_MODULE_PATH "qm_gateway::api::gateway_ws"

namespace {

// Matching is exact: any other name, "ERROR" included, counts as Info.
log::Level record_level_of(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

}  // namespace

bool is_bridge_log_message(const json::Value& message) {
  if (!message.is_object()) return false;
  const auto it = message.find("method");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == bridge_notice::kMethod;
}

std::optional<log::Level> plain_bridge_notice_level(std::string_view text) {
  const auto level = bridge_notice::plain_level(text);
  if (!level) return std::nullopt;
  return record_level_of(*level);
}

void take_bridge_log_message(const json::Value& notification) {
  // Static because `params` may refer to it; a notice without an object in "params" is still
  // logged, with every default.
  static const json::Value kNoParams = json::Value::object();
  const auto params_it = notification.find("params");
  const json::Value& params = params_it != notification.end() && params_it->is_object() ? *params_it : kNoParams;
  // The views returned point into `notification` or at the literal defaults, so they must not
  // outlive either.
  auto text = [&](const char* key, std::string_view fallback) -> std::string_view {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return fallback;
    return it->get_ref<const std::string&>();
  };
  const log::Level record_level = record_level_of(text("level", "info"));
  // Checked before the target string is built, so that a dropped notice costs no allocation for
  // it.
  if (!log::enabled(record_level)) return;
  const std::string target = std::string("client:").append(text("clientId", "unknown_connector"));
  QM_LOG(record_level, target, "{}", text("message", ""));
}

}  // namespace qm::gateway::api
