// The proxy of one bridge connection: its configured servers, their merged
// registry, the live upstream connections, and the task that carries the
// servers' notifications to the connection. It answers the connection as one
// MCP server (dispatch_message).
//
// Its state lives on one sequence (`sequence()`): the runtime's thread when
// the runtime has one, as the gateway's has, else a strand of the proxy's
// own. The proxy's task runs there, and connect_configured_servers and
// dispatch_message must be awaited there; nothing else touches the state, so
// no lock guards it. The caller hands over one message at a time, in
// arrival order, and only once the connect run has ended.
#pragma once

#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "core/json/value.hpp"
#include "gateway/model/server_record.hpp"
#include "gateway/proxy/connections.hpp"
#include "gateway/proxy/messages.hpp"
#include "gateway/proxy/upstream_client_handler.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

class ProxyRegistry;
class OAuthCredentialsRepository;
struct OAuthFlowSettings;
class WebSocketClient;

class QuillMeshProxy {
 public:
  // A proxy over `servers` whose registry holds their stored discovery
  // results, in list order. Nothing is connected yet. `executor` is the one
  // its sequence is made on.
  static std::shared_ptr<QuillMeshProxy> create(async::Executor executor, std::vector<ServerRecord> servers,
                                                std::shared_ptr<OAuthCredentialsRepository> credentials,
                                                std::shared_ptr<WebSocketClient> client,
                                                std::shared_ptr<const OAuthFlowSettings> oauth = nullptr);

  // Logs "Dropping QuillMeshProxy" and aborts its task; upstream connections
  // (and their child processes) go with their last holder.
  ~QuillMeshProxy();
  QuillMeshProxy(const QuillMeshProxy&) = delete;
  QuillMeshProxy& operator=(const QuillMeshProxy&) = delete;

  const async::Executor& sequence() const { return sequence_; }

  // Aborts every task of the proxy and waits until each has ended, so that
  // nothing of it runs once the caller lets go of it. Call once no message is
  // being handled (the connection has ended).
  async::Task<void> stop();

  // Connects every server at the same time and takes their outcomes in list
  // order: a server that fails is logged and left out for the proxy's life.
  // Then starts passing the servers' notifications on; true. Call once.
  // The servers are started one turn of the sequence apart, each only while
  // the client's connection has not ended (WebSocketClient::ended). Once it
  // has, whatever step the run is in (a server's process being started, a
  // server mid-initialize), no further server starts, the connects under way
  // are abandoned at once and every server started is ended, its process
  // with it; false, and the proxy holds no server.
  async::Task<bool> connect_configured_servers();

  // Handles one message of the connection.
  async::Task<Outcome> dispatch_message(json::Value message);

 private:
  QuillMeshProxy(async::Executor sequence, std::vector<ServerRecord> servers, std::shared_ptr<ProxyRegistry> registry,
                 std::shared_ptr<OAuthCredentialsRepository> credentials, std::shared_ptr<WebSocketClient> client,
                 std::shared_ptr<const OAuthFlowSettings> oauth);

  // Constant after construction.
  const async::Executor sequence_;
  // The records' settings; their stored discovery went to the registry.
  const std::vector<ServerRecord> servers_;
  const std::shared_ptr<OAuthCredentialsRepository> credentials_;  // for its servers' authorizations
  const std::shared_ptr<WebSocketClient> client_;
  const std::shared_ptr<const OAuthFlowSettings> oauth_;  // for its servers' authorizations

  // State of the sequence.
  std::shared_ptr<ProxyRegistry> registry_;
  std::shared_ptr<ConnectionTable> connections_;
  // The one queue from the servers' handlers to the notification task; the
  // sending end is handed to each server and dropped after the connect run,
  // so the queue closes once the last server has gone.
  std::optional<NotificationSender> notification_sender_;
  std::optional<async::Receiver<TaggedNotification>> notification_receiver_;
  async::TaskHandle notification_task_;
};

}  // namespace qm::gateway
