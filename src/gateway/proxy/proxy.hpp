// The proxy of one bridge connection: its configured servers, their merged
// registry, the live upstream connections, and the tasks that carry the
// servers' notifications to the connection. It answers the connection as one
// MCP server (dispatch_message).
//
// The proxy's mutex is held while its servers connect and for the whole
// handling of each message, so a connection's messages are handled one at a
// time in arrival order. The notification tasks never take it.
#pragma once

#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "core/json/value.hpp"
#include "gateway/model/server_record.hpp"
#include "gateway/proxy/upstream_client_handler.hpp"
#include "gateway/proxy/messages.hpp"
#include "gateway/proxy/connections.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

class ProxyRegistry;
class OAuthCredentialsRepository;
struct OAuthFlowSettings;
struct UpstreamServer;
class WebSocketClient;

// One notification of an upstream server on its way to the connection.
struct TaggedNotification {
  std::string server_id;
  UpstreamNotification notification;
};

// Items the proxy-level notification queue holds before forwarders wait.
inline constexpr std::size_t kProxyNotificationCapacity = 100;

class QuillMeshProxy {
 public:
  // A proxy over `servers` whose registry holds their stored discovery
  // results, in list order. Nothing is connected yet.
  static async::Task<std::shared_ptr<QuillMeshProxy>> register_server_items(
      std::vector<ServerRecord> servers, std::shared_ptr<OAuthCredentialsRepository> credentials,
      std::shared_ptr<WebSocketClient> client, std::shared_ptr<const OAuthFlowSettings> oauth = nullptr);

  // Logs "Dropping QuillMeshProxy" and aborts every task; upstream
  // connections (and their child processes) go with their last holder.
  ~QuillMeshProxy();
  QuillMeshProxy(const QuillMeshProxy&) = delete;
  QuillMeshProxy& operator=(const QuillMeshProxy&) = delete;

  // Aborts every task of the proxy and waits until each has ended, so that
  // nothing of it runs once the caller lets go of it. Call once no message is
  // being handled (the connection has ended).
  async::Task<void> stop();

  // Held for the connect run and for each message.
  async::Mutex& mutex() { return mutex_; }

  // Connects every server at the same time and takes their outcomes in list
  // order: a server that fails is logged and left out for the proxy's life.
  // Then starts the receiver of the servers' notifications. Call once,
  // holding mutex().
  async::Task<void> connect_configured_servers();

  // Handles one message of the connection; call holding mutex().
  async::Task<Outcome> dispatch_message(json::Value message);

 private:
  QuillMeshProxy(std::vector<ServerRecord> servers, std::shared_ptr<ProxyRegistry> registry,
                 std::shared_ptr<OAuthCredentialsRepository> credentials, std::shared_ptr<WebSocketClient> client,
                 std::shared_ptr<const OAuthFlowSettings> oauth);

  async::Mutex mutex_;
  std::vector<ServerRecord> servers_;
  std::shared_ptr<ProxyRegistry> registry_;
  std::shared_ptr<ConnectionTable> connections_;
  std::shared_ptr<OAuthCredentialsRepository> credentials_;  // for its servers' authorizations
  std::optional<async::Receiver<TaggedNotification>> notification_receiver_;
  std::vector<async::TaskHandle> tasks_;
  std::shared_ptr<WebSocketClient> client_;
  std::shared_ptr<const OAuthFlowSettings> oauth_;  // for its servers' authorizations
};

}  // namespace qm::gateway
