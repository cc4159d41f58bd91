#include "gateway/proxy/messages.hpp"
#include "core/version.hpp"

#include "core/json/read_errors.hpp"
#include "core/log.hpp"
#include "gateway/proxy/connections.hpp"
#include "gateway/proxy/registry.hpp"
#include "gateway/proxy/upstream_server.hpp"
#include "mcp/model/member_check.hpp"
#include "mcp/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::messages"

namespace {

constexpr std::string_view kRequestTarget = "system:proxy/request";


using mcp::detail::MemberRule;
using enum mcp::detail::MemberType;

constexpr MemberRule kImplementationRules[] = {{"name", String, true}, {"version", String, true}};
constexpr MemberRule kInitializeParamsRules[] = {
    {"protocolVersion", String, true},
    {"capabilities", Object, true},
    {"clientInfo", Object, true, kImplementationRules, "Implementation"},
    {"_meta", Object},
};

// The members each result type holds; the first is required, the others are
// dropped when absent or null.
constexpr std::string_view kCallToolMembers[] = {"content", "resultType", "structuredContent", "isError", "_meta"};
constexpr std::string_view kGetPromptMembers[] = {"messages", "resultType", "description", "_meta"};
constexpr std::string_view kReadResourceMembers[] = {"contents", "resultType", "ttlMs", "cacheScope", "_meta"};

std::span<const std::string_view> result_members(ResultKind kind) {
  switch (kind) {
    case ResultKind::CallTool: return kCallToolMembers;
    case ResultKind::GetPrompt: return kGetPromptMembers;
    case ResultKind::ReadResource: return kReadResourceMembers;
    case ResultKind::Object: break;
  }
  return {};
}

// Leaves only the members of the result's type.
Expected<void, std::string> shape_result(ResultKind kind, json::Value& result) {
  if (!result.is_object()) return unexpected(json::invalid_type(result, "a map"));
  const auto members = result_members(kind);
  if (members.empty()) return {};
  auto& object = result.get_ref<json::Object&>();
  std::erase_if(object, [&](const auto& member) {
    auto known = std::find(members.begin(), members.end(), member.first);
    if (known == members.end()) return true;
    return known != members.begin() && member.second.is_null();
  });
  return {};
}

json::Value id_to_json(const std::optional<RequestId>& id) { return id ? mcp::to_json(*id) : json::Value(nullptr); }

// An error reply for a request with an id; none for a notification.
Outcome error_reply(const std::optional<RequestId>& id, std::int32_t code, std::string message) {
  if (!id) return std::nullopt;
  return serialize_error_response(mcp::ErrorData{code, std::move(message), std::nullopt}, id);
}

mcp::ServiceError routing_error(std::int32_t code, std::string message) {
  return mcp::ServiceError::mcp(mcp::ErrorData{code, std::move(message), std::nullopt});
}

struct FoundItem {
  std::shared_ptr<UpstreamServer> server;
  std::string upstream_name;
};

// The connected owner of a resolved item, or "Server not found".
async::Task<Expected<std::shared_ptr<UpstreamServer>, mcp::ServiceError>> owner_connection(
    std::shared_ptr<ConnectionTable> connections, std::string server_id) {
  auto found = co_await connections->find(std::move(server_id));
  auto server = found.value_or(nullptr);
  if (!server) co_return unexpected(routing_error(mcp::kInternalError, "Server not found"));
  co_return server;
}

async::Task<Expected<FoundItem, mcp::ServiceError>> find_named_server(std::optional<ResolvedItem> resolved,
                                                                       std::string_view not_found,
                                                                       std::shared_ptr<ConnectionTable> connections) {
  if (!resolved) co_return unexpected(routing_error(mcp::kInvalidRequest, std::string(not_found)));
  auto server = co_await owner_connection(std::move(connections), std::move(resolved->server_id));
  if (!server) co_return unexpected(std::move(server.error()));
  co_return FoundItem{std::move(*server), std::move(resolved->name)};
}

async::Task<Expected<FoundItem, mcp::ServiceError>> find_tool_server(std::shared_ptr<ProxyRegistry> registry,
                                                                      std::shared_ptr<ConnectionTable> connections,
                                                                      std::string name) {
  auto resolved = co_await registry->resolve_tool(std::move(name));
  co_return co_await find_named_server(std::move(resolved), "No server found for tool", std::move(connections));
}

async::Task<Expected<FoundItem, mcp::ServiceError>> find_prompt_server(std::shared_ptr<ProxyRegistry> registry,
                                                                        std::shared_ptr<ConnectionTable> connections,
                                                                        std::string name) {
  auto resolved = co_await registry->resolve_prompt(std::move(name));
  co_return co_await find_named_server(std::move(resolved), "No server found for prompt", std::move(connections));
}

async::Task<Expected<std::shared_ptr<UpstreamServer>, mcp::ServiceError>> find_resource_server(
    std::shared_ptr<ProxyRegistry> registry, std::shared_ptr<ConnectionTable> connections, std::string uri) {
  auto server_id = co_await registry->resolve_resource(std::move(uri));
  if (!server_id) co_return unexpected(routing_error(mcp::kInvalidRequest, "No server found for resource"));
  co_return co_await owner_connection(std::move(connections), std::move(*server_id));
}

// The params object of a routed request and its string member `key`. The
// message is the caller's own, so members can be moved out of it.
struct RoutedParams {
  json::Value* params;
  std::string key;
};

Result<RoutedParams> routed_params(json::Value& message, std::string_view key) {
  auto params = take_message_params(message);
  if (!params) return unexpected(std::move(params.error()));
  auto text = take_string_param(**params, key);
  if (!text) return unexpected(std::move(text.error()));
  return RoutedParams{&message["params"], std::move(*text)};
}

// The owner of a requested item could not be found: logged, then passed on.
Outcome owner_not_found(std::string_view kind, const std::string& name, mcp::ServiceError error,
                        std::optional<RequestId> id) {
  QM_ERROR(kRequestTarget, "Failed to get server for {} {}: {}", kind, name, error.to_string());
  return forward_error_reply(std::move(error), std::move(id));
}

// The reply to a routed request once its owner has answered. `action` names
// the request in the failure record ("call tool"), `success` begins the
// success record ("Tool call successful: ").
Outcome upstream_reply(Expected<json::Value, mcp::ServiceError> result, std::optional<RequestId> id, ResultKind kind,
                       std::string_view action, std::string_view success, const std::string& name) {
  if (!result) {
    QM_ERROR(kRequestTarget, "Failed to {} {}: {}", action, name, result.error().to_string());
    return forward_error_reply(std::move(result.error()), std::move(id));
  }
  QM_INFO(kRequestTarget, "{}{}", success, name);
  return serialize_proxy_response(std::move(id), kind, std::move(*result));
}

async::Task<Outcome> route_tool_call(json::Value message, std::optional<RequestId> id,
                                     std::shared_ptr<ProxyRegistry> registry,
                                     std::shared_ptr<ConnectionTable> connections) {
  auto request = routed_params(message, "name");
  if (!request) co_return unexpected(std::move(request.error()));
  const std::string& name = request->key;
  auto found = co_await find_tool_server(std::move(registry), std::move(connections), name);
  if (!found) co_return owner_not_found("tool", name, std::move(found.error()), std::move(id));
  json::Value arguments = json::Object{};
  if (auto it = request->params->find("arguments"); it != request->params->end() && it->is_object())
    arguments = std::move(*it);
  QM_INFO(kRequestTarget, "Calling tool: {}", name);
  auto result = co_await found->server->call_upstream_tool(std::move(found->upstream_name), std::move(arguments));
  co_return upstream_reply(std::move(result), std::move(id), ResultKind::CallTool, "call tool",
                           "Tool call successful: ", name);
}

async::Task<Outcome> route_prompt_get(json::Value message, std::optional<RequestId> id,
                                      std::shared_ptr<ProxyRegistry> registry,
                                      std::shared_ptr<ConnectionTable> connections) {
  auto request = routed_params(message, "name");
  if (!request) co_return unexpected(std::move(request.error()));
  const std::string& name = request->key;
  auto found = co_await find_prompt_server(std::move(registry), std::move(connections), name);
  if (!found) co_return owner_not_found("prompt", name, std::move(found.error()), std::move(id));
  std::optional<json::Value> arguments;
  if (auto it = request->params->find("arguments"); it != request->params->end() && it->is_object())
    arguments = std::move(*it);
  auto result = co_await found->server->get_upstream_prompt(std::move(found->upstream_name), std::move(arguments));
  co_return upstream_reply(std::move(result), std::move(id), ResultKind::GetPrompt, "get prompt",
                           "Prompt retrieved successfully: ", name);
}

}  // namespace

Expected<std::optional<RequestId>, mcp::ErrorData> convert_request_id(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  const json::Value& id = *it;
  std::string_view reason;
  if (id.is_string()) return RequestId{id.get<std::string>()};
  if (id.is_number_unsigned()) {
    if (id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return RequestId{id.get<std::int64_t>()};
    reason = "Number too large for i64";
  } else if (id.is_number_integer()) {
    return RequestId{id.get<std::int64_t>()};
  } else if (id.is_number_float()) {
    reason = "Expected an integer";
  } else {
    reason = "Expect number or string";
  }
  return unexpected(mcp::ErrorData{mcp::kInvalidRequest, fmt::format("Invalid request id: {}", reason), std::nullopt});
}

Result<const json::Value*> take_message_params(const json::Value& message) {
  if (message.is_object())
    if (auto it = message.find("params"); it != message.end()) return &*it;
  return unexpected(GatewayError::server("Params not found"));
}

Result<std::string> take_string_param(const json::Value& params, std::string_view name) {
  if (params.is_object())
    if (auto it = params.find(name); it != params.end() && it->is_string()) return it->get<std::string>();
  return unexpected(GatewayError::server(fmt::format("{} not found", name)));
}

json::Value serialize_error_response(mcp::ErrorData error, std::optional<RequestId> id) {
  return mcp::error_reply(id_to_json(id), error);
}

Outcome forward_error_reply(mcp::ServiceError error, std::optional<RequestId> id) {
  QM_ERROR(kRequestTarget, "Failed to forward message: {}", error.to_string());
  if (!id) return std::nullopt;
  if (const auto* data = error.error_data()) return serialize_error_response(*data, std::move(id));
  return unexpected(GatewayError::server("Failed to forward message"));
}

Outcome serialize_proxy_response(std::optional<RequestId> id, ResultKind kind, json::Value result) {
  if (!id) return std::nullopt;
  if (auto shaped = shape_result(kind, result); !shaped) {
    auto text = fmt::format("Failed to serialize message: {}", shaped.error());
    QM_ERROR("system:proxy", "{}", text);
    return unexpected(GatewayError::server(std::move(text)));
  }
  json::Value response(json::Value::value_t::object);
  response["id"] = mcp::to_json(*id);
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return response;
}

json::Value build_initialize_result(std::string_view requested_version) {
  // A client gets back the revision it asked for when we speak it, else the newest.
  const bool known = mcp::is_supported_protocol_version(requested_version);
  const json::Value list_changed = {{"listChanged", true}};
  json::Value result(json::Value::value_t::object);
  result["capabilities"] = {{"prompts", list_changed}, {"resources", list_changed}, {"tools", list_changed}};
  result["protocolVersion"] = known ? requested_version : mcp::kLatestProtocolVersion;
  result["serverInfo"] = {{"name", "quillmesh"}, {"version", kGatewayVersion}};
  return result;
}

Outcome handle_initialize(const json::Value& message, std::optional<RequestId> id) {
  auto params = take_message_params(message);
  if (!params) return error_reply(id, mcp::kInvalidParams, "Missing initialize params");
  if (auto fault = mcp::detail::check_members(**params, "InitializeRequestParams", kInitializeParamsRules))
    return error_reply(id, mcp::kInvalidParams, fmt::format("Invalid initialize params: {}", *fault));
  const auto& version = (**params).at("protocolVersion").get_ref<const std::string&>();
  return serialize_proxy_response(std::move(id), ResultKind::Object, build_initialize_result(version));
}

async::Task<Outcome> handle_routed_request(json::Value message, std::shared_ptr<ProxyRegistry> registry,
                                           std::shared_ptr<ConnectionTable> connections) {
  auto converted = convert_request_id(message);
  std::optional<RequestId> id = converted ? std::move(*converted) : std::nullopt;
  const std::string method = message.at("method").get<std::string>();
  if (method == "tools/call")
    co_return co_await route_tool_call(std::move(message), std::move(id), std::move(registry), std::move(connections));
  if (method == "prompts/get")
    co_return co_await route_prompt_get(std::move(message), std::move(id), std::move(registry),
                                        std::move(connections));
  if (method == "resources/read")
    co_return co_await read_routed_resource(std::move(id), std::move(registry), std::move(connections),
                                            std::move(message));
  if (!id) {
    QM_WARN(kRequestTarget, "Ignoring unsupported notification: {}", method);
    co_return std::nullopt;
  }
  auto error = routing_error(mcp::kMethodNotFound, fmt::format("Method {} not found", method));
  QM_ERROR(kRequestTarget, "Failed to forward message: {}", error.to_string());
  co_return forward_error_reply(std::move(error), std::move(id));
}

async::Task<Outcome> read_routed_resource(std::optional<RequestId> id, std::shared_ptr<ProxyRegistry> registry,
                                          std::shared_ptr<ConnectionTable> connections, json::Value message) {
  auto request = routed_params(message, "uri");
  if (!request) co_return unexpected(std::move(request.error()));
  const std::string& uri = request->key;
  auto server = co_await find_resource_server(std::move(registry), std::move(connections), uri);
  if (!server) co_return owner_not_found("resource", uri, std::move(server.error()), std::move(id));
  auto result = co_await (*server)->read_upstream_resource(uri);
  co_return upstream_reply(std::move(result), std::move(id), ResultKind::ReadResource, "read resource",
                           "Resource read successfully: ", uri);
}

}  // namespace qm::gateway
