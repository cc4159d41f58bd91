/*
 * Connects one configured upstream server and carries requests to it. connect_upstream_server()
 * picks a transport from the record, runs the MCP handshake over it and lets finish() store the
 * running client and the peer's capabilities in the UpstreamServer. The request methods use that
 * stored client and return an error while there is none. Over HTTP, an unauthenticated handshake
 * comes first, and its failure decides whether an OAuth run and a second handshake follow.
 */
#include "gateway/proxy/upstream_server.hpp"

#include "core/log.hpp"
#include "gateway/oauth/authorizer.hpp"
#include "gateway/proxy/upstream_client_handler.hpp"
#include "mcp/auth/authorizing_http_client.hpp"
#include "mcp/http_client.hpp"
#include "gateway/proxy/shell_command.hpp"
#include "mcp/transport/child_process_transport.hpp"
#include "mcp/transport/streamable_http.hpp"

#include <boost/asio/this_coro.hpp>

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::server"

namespace qm::gateway {

namespace {

constexpr std::string_view kServerTarget = "system:server";
constexpr std::string_view kMcpTarget = "mcp:server";

// Shaped like an error of the MCP exchange itself, so callers of the tool, prompt and resource
// requests handle one error type whether or not a client exists.
mcp::ServiceError not_connected() {
  return mcp::ServiceError::mcp(mcp::ErrorData{mcp::kInternalError, "Client is not connected", std::nullopt});
}

// Logs one upstream request's outcome under "mcp:server".
Expected<json::Value, mcp::ServiceError> logged(Expected<json::Value, mcp::ServiceError> result,
                                                std::string_view success, fmt::format_string<std::string> failure) {
  // Only logs: the result, value or error, goes back to the caller unchanged. The failure format
  // needs one placeholder, for the error's text.
  if (result) {
    QM_INFO(kMcpTarget, "{}", success);
  } else {
    QM_ERROR(kMcpTarget, failure, result.error().to_string());
  }
  return result;
}

template <class Item>
Result<std::vector<Item>> listed(Expected<std::vector<Item>, mcp::ServiceError> result, std::string_view target,
                                 std::string_view success, std::string_view failure) {
  // The failure is not logged here; its text goes into the returned error, as in "Failed to
  // retrieve tools: ..." followed by the service error.
  if (!result) return unexpected(GatewayError::server(fmt::format("{}: {}", failure, result.error().to_string())));
  QM_INFO(target, "{}", success);
  return std::move(*result);
}

// The running client of a handshake, or the error the caller words.
using Handshake = Expected<std::shared_ptr<mcp::RunningClient>, mcp::InitializeError>;

async::Task<Handshake> handshake_over(const UpstreamServer& server, std::unique_ptr<mcp::Transport> transport) {
  // Each handshake gets its own handler. The server is const here, so its notification sender
  // stays available for the second attempt that the OAuth path makes.
  auto handler = std::make_shared<UpstreamClientHandler>(server.config.id, server.notifications);
  mcp::ClientOptions options;
  options.server_name = server.config.id;  // as every log line of the proxy names it
  co_return co_await mcp::serve_client(std::move(handler), std::move(transport), std::move(options));
}

std::unique_ptr<mcp::Transport> streamable_http(async::Executor executor, const std::string& url,
                                                std::shared_ptr<mcp::HttpClient> http) {
  mcp::StreamableHttpOptions options;
  options.url = url;
  // The HTTP client is all that differs between the plain and the authorized attempt.
  options.http = std::move(http);
  return mcp::make_streamable_http_transport(std::move(executor), std::move(options));
}

// The chain of the transport failure that made a handshake fail, if that is what it was.
const mcp::TransportError* send_failure(const mcp::InitializeError& error) {
  // Any other kind of handshake failure gives null, so both searches of the chain end before their
  // first step and report no authorization error.
  if (error.kind() != mcp::InitializeError::Kind::TransportSend) return nullptr;
  return error.transport_error();
}

Result<void> finish(UpstreamServer& server, std::shared_ptr<mcp::RunningClient> client) {
  // Stored before the peer info is checked, so a client can be present although this returns an
  // error and leaves the capabilities as they were.
  server.client = std::move(client);
  const auto* peer = server.client->peer_info();
  if (!peer) return unexpected(GatewayError::server("MCP server did not complete initialization"));
  server.capabilities = peer->capabilities;
  return {};
}

}  // namespace

async::Task<Expected<json::Value, mcp::ServiceError>> UpstreamServer::call_upstream_tool(std::string name,
                                                                                         json::Value arguments) const {
  // The coroutine holds only a pointer to this server, so the caller keeps the server alive until
  // the task has ended.
  if (!client) co_return unexpected(not_connected());
  auto result = co_await client->call_tool(std::move(name), std::move(arguments));
  co_return logged(std::move(result), "Called tool successfully", "Failed to call tool: {}");
}

async::Task<Expected<json::Value, mcp::ServiceError>> UpstreamServer::get_upstream_prompt(
    std::string name, std::optional<json::Value> arguments) const {
  if (!client) co_return unexpected(not_connected());
  auto result = co_await client->get_prompt(std::move(name), std::move(arguments));
  co_return logged(std::move(result), "Retrieved prompt successfully", "Failed to retrieve prompt: {}");
}

async::Task<Expected<json::Value, mcp::ServiceError>> UpstreamServer::read_upstream_resource(std::string uri) const {
  if (!client) co_return unexpected(not_connected());
  auto result = co_await client->read_resource(std::move(uri));
  co_return logged(std::move(result), "Read resource successfully", "Failed to read resource: {}");
}

async::Task<Result<std::vector<mcp::Tool>>> UpstreamServer::list_upstream_tools() const {
  // Listing reports a GatewayError, unlike the three requests above, which pass the MCP service
  // error through.
  if (!client) co_return unexpected(GatewayError::server("Client is not connected"));
  auto result = co_await client->list_all_tools();
  co_return listed(std::move(result), kMcpTarget, "Retrieved tools successfully", "Failed to retrieve tools");
}

async::Task<Result<std::vector<mcp::Prompt>>> UpstreamServer::list_upstream_prompts() const {
  if (!client) co_return unexpected(GatewayError::server("Client is not connected"));
  auto result = co_await client->list_all_prompts();
  co_return listed(std::move(result), kMcpTarget, "Retrieved prompts successfully", "Failed to retrieve prompts");
}

async::Task<Result<std::vector<mcp::Resource>>> UpstreamServer::list_upstream_resources() const {
  if (!client) co_return unexpected(GatewayError::server("Client is not connected"));
  auto result = co_await client->list_all_resources();
  // Resources log under "system:server", the other kinds under "mcp:server".
  co_return listed(std::move(result), kServerTarget, "Retrieved resources successfully",
                   "Failed to retrieve resources");
}

async::Task<Result<std::vector<mcp::ResourceTemplate>>> UpstreamServer::list_upstream_resource_templates() const {
  if (!client) co_return unexpected(GatewayError::server("Client is not connected"));
  auto result = co_await client->list_all_resource_templates();
  co_return listed(std::move(result), kMcpTarget, "Retrieved resource templates successfully",
                   "Failed to retrieve resource templates");
}

// The server is held by reference across every wait, and config refers into it, so it must outlive
// the task and its record must stay unchanged meanwhile. The transport name is compared exactly.
async::Task<Result<void>> connect_upstream_server(UpstreamServer& server, std::shared_ptr<async::Mutex> browser_turn) {
  auto executor = co_await boost::asio::this_coro::executor;
  const ServerRecord& config = server.config;

  if (config.transport == "stdio") {
    if (!config.command) co_return unexpected(GatewayError::configuration("Command not defined in server configuration"));
    // The command line is the user's own; the shell runs it whole.
    mcp::ChildProcessTransportOptions options;
    options.process.program = "/bin/sh";
    // The whole line is one argument to "-c": "npx -y tool" is passed as "exec npx -y tool", while
    // "a && b" is passed as it stands.
    options.process.args = {"-c", shell_command_line(*config.command)};
    if (config.env) options.process.env.assign(config.env->begin(), config.env->end());
    // Awaited: the runtime's thread goes on with everything else until the exec.
    auto transport = co_await mcp::start_child_process_transport(executor, std::move(options));
    // A process that cannot be started and one that starts but fails the handshake get different
    // messages, so the log tells them apart.
    if (!transport) {
      co_return unexpected(GatewayError::server("Failed to create child process: " + transport.error().to_string()));
    }
    auto client = co_await handshake_over(server, std::move(*transport));
    if (!client) co_return unexpected(GatewayError::server("Failed to initialize client: " + client.error().to_string()));
    co_return finish(server, std::move(*client));
  }

  if (config.transport == "http") {
    if (!config.url) co_return unexpected(GatewayError::configuration("URL not defined in server configuration"));
    const std::string& url = *config.url;
    QM_INFO(kServerTarget, "Connecting over Streamable HTTP");
    // Tried without credentials first, so a server that needs none never starts an OAuth run.
    auto plain = co_await handshake_over(server, streamable_http(executor, url, mcp::make_http_client(executor)));
    if (plain) {
      QM_INFO(kServerTarget, "Connected to Streamable HTTP server");
      co_return finish(server, std::move(*plain));
    }
    // Only an authorization failure leads on to OAuth; an unreachable host, for example, ends here
    // as a connection error.
    if (!is_auth_required_error(plain.error())) {
      co_return unexpected(
          GatewayError::connection("Failed to connect over Streamable HTTP: " + plain.error().to_string()));
    }
    QM_INFO(kServerTarget, "Server requires OAuth authorization");
    // May be empty even though authorization is required, as only one of the two error kinds
    // yields a header; the OAuth run starts either way.
    auto challenge = find_auth_required_header(plain.error());
    QM_INFO(kServerTarget, "Setting up OAuth authentication");
    auto manager = co_await authorize_with_oauth(std::move(challenge), url, server.credentials, server.oauth, std::move(browser_turn));
    if (!manager) co_return unexpected(std::move(manager.error()));
    auto authorized_http = mcp::auth::make_authorizing_http_client(mcp::make_http_client(executor), std::move(*manager));
    // The first handshake consumed its transport, so this one needs a new one, now with the
    // authorizing client. There is no third attempt: another authorization failure is returned as
    // a server error.
    auto authorized = co_await handshake_over(server, streamable_http(executor, url, std::move(authorized_http)));
    if (!authorized) {
      co_return unexpected(
          GatewayError::server("Failed to initialize authenticated MCP client: " + authorized.error().to_string()));
    }
    co_return finish(server, std::move(*authorized));
  }

  // Reached by any other spelling too, such as "HTTP" in capitals.
  co_return unexpected(GatewayError::configuration("Unsupported transport type: " + config.transport));
}

bool is_auth_required_error(const mcp::InitializeError& error) {
  // The authorization error may be wrapped in other transport errors, so each source is checked in
  // turn until the chain ends.
  for (const auto* link = send_failure(error); link; link = link->source()) {
    const auto kind = link->kind();
    if (kind == mcp::TransportError::Kind::AuthRequired || kind == mcp::TransportError::Kind::AuthorizationRequired) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> find_auth_required_header(const mcp::InitializeError& error) {
  for (const auto* link = send_failure(error); link; link = link->source()) {
    // The first AuthRequired link decides. An AuthorizationRequired link is passed over here,
    // though it counts in is_auth_required_error(), so a chain with only that kind gives no
    // header.
    if (link->kind() == mcp::TransportError::Kind::AuthRequired) return link->www_authenticate();
  }
  return std::nullopt;
}

}  // namespace qm::gateway
