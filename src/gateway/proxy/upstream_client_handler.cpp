/*
 * Turns the callbacks of one upstream server's MCP client into tagged entries on a notification
 * queue. Each callback wraps its kind, with params where the protocol event has them, and awaits
 * queue(), which adds the server id and sends. The kind also selects the method name and the text
 * logged when sending fails, so a new kind needs a case in both switches as well as a callback.
 */
#include "gateway/proxy/upstream_client_handler.hpp"
#include "core/version.hpp"

#include "core/log.hpp"
#include "mcp/protocol.hpp"

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::client"

namespace qm::gateway {

namespace {

constexpr std::string_view kUpstreamClientTarget = "qm_gateway::proxy::client";

std::string_view failure_text(UpstreamNotification::Kind kind) {
  using Kind = UpstreamNotification::Kind;
  switch (kind) {
    case Kind::ResourceUpdated: return "Failed to send ResourceUpdatedNotification";
    case Kind::ResourceListChanged: return "Failed to send ResourceListChangedNotification";
    case Kind::ToolListChanged: return "Failed to send ToolListChangedNotification";
    case Kind::PromptListChanged: return "Failed to send PromptListChangedNotification";
    case Kind::Cancelled: return "Failed to send CancelledNotification";
    case Kind::Progress: return "Failed to send ProgressNotification";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "Failed to send notification";
}

}  // namespace

// The strings are MCP method names, so their spelling is fixed by the protocol. A value outside
// the enumerators gives an empty view.
std::string_view UpstreamNotification::method() const {
  switch (kind) {
    case Kind::ResourceUpdated: return "notifications/resources/updated";
    case Kind::ResourceListChanged: return "notifications/resources/list_changed";
    case Kind::ToolListChanged: return "notifications/tools/list_changed";
    case Kind::PromptListChanged: return "notifications/prompts/list_changed";
    case Kind::Cancelled: return "notifications/cancelled";
    case Kind::Progress: return "notifications/progress";
  }
  return {};
}

UpstreamClientHandler::UpstreamClientHandler(std::string server_id, std::optional<NotificationSender> queue)
    : server_id_(std::move(server_id)), queue_(std::move(queue)) {}

json::Value UpstreamClientHandler::client_info() const {
  json::Value info = json::Value::object();
  info["protocolVersion"] = std::string(mcp::kLatestProtocolVersion);
  // An empty object, not null: the client declares no optional capabilities.
  info["capabilities"] = json::Value::object();
  info["clientInfo"] = json::Value{{"name", "quillmesh"}, {"version", kGatewayVersion}};
  return info;
}

async::Task<void> UpstreamClientHandler::queue(UpstreamNotification notification) {
  if (!queue_) co_return;
  // Copied now, because the notification is moved into the tagged value before the failure text is
  // chosen.
  const auto kind = notification.kind;
  // Waits while the queue is full; fails only when its receiving end is closed.
  TaggedNotification tagged(server_id_, std::move(notification));
  const bool queued = co_await queue_->send(std::move(tagged));
  // A failed send is logged and goes no further; the callback that awaited this still ends
  // normally, and the notification is lost.
  if (!queued) QM_ERROR(kUpstreamClientTarget, "{}", failure_text(kind));
}

async::Task<void> UpstreamClientHandler::on_resource_updated(json::Value params) {
  UpstreamNotification notification(UpstreamNotification::Kind::ResourceUpdated, std::move(params));
  co_await queue(std::move(notification));
}

async::Task<void> UpstreamClientHandler::on_resource_list_changed() {
  // List changes carry no params, so the constructor's default leaves them null.
  co_await queue(UpstreamNotification(UpstreamNotification::Kind::ResourceListChanged));
}

async::Task<void> UpstreamClientHandler::on_tool_list_changed() {
  co_await queue(UpstreamNotification(UpstreamNotification::Kind::ToolListChanged));
}

async::Task<void> UpstreamClientHandler::on_prompt_list_changed() {
  co_await queue(UpstreamNotification(UpstreamNotification::Kind::PromptListChanged));
}

async::Task<void> UpstreamClientHandler::on_cancelled(json::Value params) {
  UpstreamNotification notification(UpstreamNotification::Kind::Cancelled, std::move(params));
  co_await queue(std::move(notification));
}

async::Task<void> UpstreamClientHandler::on_progress(json::Value params) {
  UpstreamNotification notification(UpstreamNotification::Kind::Progress, std::move(params));
  co_await queue(std::move(notification));
}

}  // namespace qm::gateway
