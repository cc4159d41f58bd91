// The owner of every connection proxy, and the count of open bridge
// connections. A bridge connection gets its proxy on its first message
// (servers read once from storage, registered, connected all at once) and
// loses it when the connection ends.
//
// The map of proxies is locked only for a lookup, an insert or a removal, so
// creating one connection's proxy never holds up another connection. Each
// proxy's own state lives on its sequence, where the manager runs its work.
#pragma once

#include "core/async/locked_map.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/mutex.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/db/server_repository.hpp"
#include "gateway/error.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

class QuillMeshProxy;
struct OAuthFlowSettings;
class WebSocketClient;

// The proxies of the open connections, keyed by connection_id.
using ProxiesMap = async::LockedMap<std::string, std::shared_ptr<QuillMeshProxy>>;

class ProxyManager {
 public:
  // Holds the storage's servers (read for each new proxy), its credentials
  // (for the proxies' servers that authorize) and a new, empty map; does no
  // I/O and waits for nothing. `oauth` is what the proxies' servers
  // authorize with (null: the defaults).
  ProxyManager(std::shared_ptr<ServerRepository> servers, std::shared_ptr<OAuthCredentialsRepository> credentials,
               std::shared_ptr<const OAuthFlowSettings> oauth = nullptr)
      : servers_(std::move(servers)),
        credentials_(std::move(credentials)),
        oauth_(std::move(oauth)) {}
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Handles one message of the connection `client`: the reply, no reply (a
  // notification, or a request without an id), or a failure that the caller
  // answers with -32603 "Internal error" when the message has an "id".
  // `query` holds the connection's URL parameters; "client_id" (a string)
  // selects the servers of a new proxy, all servers without it.
  // `query` is read only while a new proxy is made, and must outlive the call.
  // `proxy` is the connection's, as get_or_create_proxy() gave it; without
  // it (or once the manager is closing) the proxy is looked up, or made.
  async::Task<Result<std::optional<json::Value>>> handle_client_message(
      json::Value message, std::shared_ptr<WebSocketClient> client, const std::map<std::string, json::Value>& query,
      std::shared_ptr<QuillMeshProxy> proxy = nullptr);

  // Drops the connection's proxy, if it has one, with its tasks (ended and
  // joined first) and upstream connections.
  async::Task<void> remove_connection_proxy(std::string connection_id);

  // For the gateway's shutdown: drops every proxy as remove_connection_proxy
  // does, and no proxy is made from then on. Once it returns, no task of a
  // proxy runs and releasing the manager touches no runtime.
  async::Task<void> close();

  // The connection's proxy, created unless it has one; null once the manager
  // is closing, or once `client` has ended (a proxy whose connection ends
  // while its servers connect is dropped with them). handle_client_message
  // does it first when not given one. A session calls it before it hands a
  // message over, so that a request cancelled meanwhile never cancels the
  // connect run.
  async::Task<std::shared_ptr<QuillMeshProxy>> get_or_create_proxy(std::shared_ptr<WebSocketClient> client,
                                                                   const std::map<std::string, json::Value>& query);

  // A connection opened or ended; each gives the number of open connections
  // after it (for the records "total: {}" and "remaining: {}"). One opened
  // once end_connections() has run is ended at once.
  std::size_t add_connection(const std::shared_ptr<WebSocketClient>& client);
  std::size_t remove_connection() { return --connections_; }
  std::size_t connection_count() const { return connections_.load(); }

  // For the gateway's stop, from any thread, before its tasks are cancelled:
  // every open connection is ended (WebSocketClient::end) at once, and every
  // one opened later as it opens, so that from then on no proxy starts a
  // server, whatever its session is doing and however late its task runs.
  void end_connections();

 private:
  // The connection's proxy, made and connected first when it has none.
  async::Task<std::shared_ptr<QuillMeshProxy>> proxy_for(std::shared_ptr<WebSocketClient> client,
                                                         const std::map<std::string, json::Value>& query);

  // Constant after construction; the credentials and the OAuth settings are
  // shared with the proxies' upstream servers.
  const std::shared_ptr<ServerRepository> servers_;
  const std::shared_ptr<OAuthCredentialsRepository> credentials_;
  const std::shared_ptr<const OAuthFlowSettings> oauth_;

  // Shared by the connections' tasks: the map locks itself, the counts are atomic.
  ProxiesMap proxies_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> closed_{false};

  // Shared with the thread that stops the gateway.
  Mutex open_mutex_;
  std::vector<std::weak_ptr<WebSocketClient>> open_ GUARDED_BY(open_mutex_);  // some may have gone
  bool ending_ GUARDED_BY(open_mutex_) = false;
};

}  // namespace qm::gateway
