// The gateway's MCP client handler of one upstream server: the identity it
// presents in the initialize request, and the six kinds of server
// notification that the proxy passes on, each tagged with the server's id and
// put straight into its proxy's one notification queue. A full queue makes
// the handler wait (back-pressure); the MCP library's message loop never
// waits for it.
#pragma once

#include "core/async/channel.hpp"
#include "core/json/value.hpp"
#include "mcp/client_service.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway {

// Items a proxy's notification queue holds before its servers' handlers wait.
inline constexpr std::size_t kNotificationQueueCapacity = 100;

// One notification accepted from an upstream server.
struct UpstreamNotification {
  enum class Kind { ResourceUpdated, ResourceListChanged, ToolListChanged, PromptListChanged, Cancelled, Progress };

  // A constructor rather than an aggregate: the value is built inside co_await
  // expressions, where GCC 12 destroys aggregate temporaries twice.
  explicit UpstreamNotification(Kind kind, json::Value params = json::Value()) : kind(kind), params(std::move(params)) {}

  Kind kind;
  // The notification's params as the server sent them (ResourceUpdated,
  // Cancelled, Progress); null for the three list changes.
  json::Value params;

  // "notifications/resources/updated", ...
  std::string_view method() const;
};

// One notification on its way from a server to the connection.
struct TaggedNotification {
  // A constructor rather than an aggregate, for the reason above.
  TaggedNotification(std::string server_id, UpstreamNotification notification)
      : server_id(std::move(server_id)), notification(std::move(notification)) {}

  std::string server_id;
  UpstreamNotification notification;
};

using NotificationSender = async::Sender<TaggedNotification>;

class UpstreamClientHandler final : public mcp::ClientHandler {
 public:
  // Notifications go to `queue` tagged with `server_id`; without a queue they
  // are dropped (a server connected only to be listed).
  UpstreamClientHandler(std::string server_id, std::optional<NotificationSender> queue);

  // {"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"quillmesh","version":"0.1.0"}}
  json::Value client_info() const override;

  async::Task<void> on_resource_updated(json::Value params) override;
  async::Task<void> on_resource_list_changed() override;
  async::Task<void> on_tool_list_changed() override;
  async::Task<void> on_prompt_list_changed() override;
  async::Task<void> on_cancelled(json::Value params) override;
  async::Task<void> on_progress(json::Value params) override;

 private:
  async::Task<void> queue(UpstreamNotification notification);

  const std::string server_id_;
  std::optional<NotificationSender> queue_;
};

}  // namespace qm::gateway
