// One upstream MCP server as a connection proxy holds it: connecting it
// ("stdio" as a child process through /bin/sh, "http" over Streamable HTTP
// with the OAuth fall-back), and the requests the proxy sends to it.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "gateway/db/oauth_credentials_repository.hpp"
#include "gateway/error.hpp"
#include "gateway/model/server_record.hpp"
#include "gateway/proxy/upstream_client_handler.hpp"
#include "mcp/client_service.hpp"
#include "mcp/error.hpp"
#include "mcp/model/capabilities.hpp"
#include "mcp/model/items.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

struct OAuthFlowSettings;

struct UpstreamServer {
  UpstreamServer(ServerRecord config, std::shared_ptr<OAuthCredentialsRepository> credentials,
                 std::shared_ptr<const OAuthFlowSettings> oauth = nullptr)
      : config(std::move(config)), credentials(std::move(credentials)), oauth(std::move(oauth)) {}

  ServerRecord config;                          // the record the connect started from
  mcp::ServerCapabilities capabilities;         // as declared in the initialize result
  std::shared_ptr<OAuthCredentialsRepository> credentials;  // handed to the OAuth flow
  std::shared_ptr<const OAuthFlowSettings> oauth;  // the OAuth flow's settings; null: the defaults
  std::shared_ptr<mcp::RunningClient> client;   // set once a handshake has succeeded
  // Where the server's notifications go once it is connected; none: dropped.
  std::optional<NotificationSender> notifications;

  // One request each, no time limit of their own. Without a client they fail
  // with the MCP error -32603 "Client is not connected" and send nothing.
  async::Task<Expected<json::Value, mcp::ServiceError>> call_upstream_tool(std::string name,
                                                                           json::Value arguments) const;
  async::Task<Expected<json::Value, mcp::ServiceError>> get_upstream_prompt(
      std::string name, std::optional<json::Value> arguments) const;
  async::Task<Expected<json::Value, mcp::ServiceError>> read_upstream_resource(std::string uri) const;

  // Every item of one kind, every page in order ("Failed to retrieve tools:
  // {}" and its siblings on failure; "Client is not connected" without a client).
  async::Task<Result<std::vector<mcp::Tool>>> list_upstream_tools() const;
  async::Task<Result<std::vector<mcp::Prompt>>> list_upstream_prompts() const;
  async::Task<Result<std::vector<mcp::Resource>>> list_upstream_resources() const;
  async::Task<Result<std::vector<mcp::ResourceTemplate>>> list_upstream_resource_templates() const;
};

// Connects `server` by the transport of its record; on success `client` and
// `capabilities` are set. `server` must outlive the call. The handshake is
// bounded (30 s) and a failed one leaves nothing running. Servers connected
// together share a `browser_turn`, so their authorizations in the browser
// come one after another.
async::Task<Result<void>> connect_upstream_server(UpstreamServer& server,
                                                  std::shared_ptr<async::Mutex> browser_turn = nullptr);

// Whether a failed plain Streamable HTTP handshake was refused because the
// server demands authorization: the failure to send a handshake message was
// an HTTP 401, or the OAuth layer had no access token.
bool is_auth_required_error(const mcp::InitializeError& error);
// The WWW-Authenticate value of that 401, when it carried one.
std::optional<std::string> find_auth_required_header(const mcp::InitializeError& error);

}  // namespace qm::gateway
