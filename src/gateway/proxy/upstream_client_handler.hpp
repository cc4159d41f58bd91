// The gateway's MCP client handler of one upstream server: the identity it
// presents in the initialize request, and the per-server notification
// channel (100 items) into which it puts the six kinds of server
// notification that the proxy forwards. A full channel makes the handler
// wait (back-pressure); the MCP library's message loop never waits for it.
#pragma once

#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/json/value.hpp"
#include "mcp/client_service.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace qm::gateway {

inline constexpr std::size_t kUpstreamNotificationCapacity = 100;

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

// The receiving end of a server's channel; one stream at a time holds `mutex`.
struct NotificationReceiver {
  explicit NotificationReceiver(async::Receiver<UpstreamNotification> receiver) : receiver(std::move(receiver)) {}
  async::Mutex mutex;
  async::Receiver<UpstreamNotification> receiver;  // used under `mutex`
};

// The server's notifications in queue order. The first next() takes the
// receiver's lock and the stream keeps it until it ends or is dropped; it ends
// once the handler (the channel's only sender) is gone and the queue is empty.
class NotificationStream {
 public:
  explicit NotificationStream(std::shared_ptr<NotificationReceiver> receiver) : receiver_(std::move(receiver)) {}
  NotificationStream(NotificationStream&&) noexcept = default;
  // The lock goes before the receiver that holds its mutex.
  NotificationStream& operator=(NotificationStream&& other) noexcept {
    guard_ = std::move(other.guard_);
    receiver_ = std::move(other.receiver_);
    return *this;
  }

  async::Task<std::optional<UpstreamNotification>> next();

 private:
  std::shared_ptr<NotificationReceiver> receiver_;  // released at the end
  async::Mutex::Guard guard_;                       // destroyed before receiver_
};

class UpstreamClientHandler final : public mcp::ClientHandler {
 public:
  UpstreamClientHandler(std::shared_ptr<async::Sender<UpstreamNotification>> notification_sender,
                        std::shared_ptr<NotificationReceiver> notification_receiver);

  // {"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"quillmesh","version":"0.1.0"}}
  json::Value client_info() const override;

  async::Task<void> on_resource_updated(json::Value params) override;
  async::Task<void> on_resource_list_changed() override;
  async::Task<void> on_tool_list_changed() override;
  async::Task<void> on_prompt_list_changed() override;
  async::Task<void> on_cancelled(json::Value params) override;
  async::Task<void> on_progress(json::Value params) override;

  NotificationStream notification_stream() const { return NotificationStream(notification_receiver_); }
  const std::shared_ptr<NotificationReceiver>& notification_receiver() const { return notification_receiver_; }

 private:
  async::Task<void> queue(UpstreamNotification notification);

  std::shared_ptr<async::Sender<UpstreamNotification>> notification_sender_;
  std::shared_ptr<NotificationReceiver> notification_receiver_;
};

// A new channel of 100 and the handler holding both of its ends.
std::shared_ptr<UpstreamClientHandler> make_notification_channel();

// The handler of a running client that connect_upstream_server started; null for any other.
std::shared_ptr<UpstreamClientHandler> upstream_handler(const mcp::RunningClient& client);

}  // namespace qm::gateway
