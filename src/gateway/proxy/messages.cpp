#include "gateway/proxy/messages.hpp"
#include "core/version.hpp"

#include "core/json/read_errors.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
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

// One routed request, parsed once: which kind, its id, the item it names
// (a tool's or prompt's exposed name, a resource's URI) and its arguments.
struct RoutedCall {
  enum class Kind { Tool, Prompt, Resource };
  Kind kind;
  std::optional<RequestId> id;
  std::string key;
  std::optional<json::Value> arguments;  // an object, when the params hold one
};

// The texts and the result kind of each kind of routed request.
struct RouteTexts {
  std::string_view key_member;  // the params member naming the item
  std::string_view noun;        // "tool", in "Failed to get server for tool {}"
  std::string_view not_found;
  std::string_view action;   // in the failure record ("call tool")
  std::string_view success;  // begins the success record
  ResultKind result;
};

const RouteTexts& texts_of(RoutedCall::Kind kind) {
  static const RouteTexts kTool{"name", "tool", "No server found for tool", "call tool", "Tool call successful: ",
                                ResultKind::CallTool};
  static const RouteTexts kPrompt{"name", "prompt", "No server found for prompt", "get prompt",
                                  "Prompt retrieved successfully: ", ResultKind::GetPrompt};
  static const RouteTexts kResource{"uri", "resource", "No server found for resource", "read resource",
                                    "Resource read successfully: ", ResultKind::ReadResource};
  switch (kind) {
    case RoutedCall::Kind::Tool: return kTool;
    case RoutedCall::Kind::Prompt: return kPrompt;
    case RoutedCall::Kind::Resource: break;
  }
  return kResource;
}

std::optional<RoutedCall::Kind> routed_kind(std::string_view method) {
  if (method == "tools/call") return RoutedCall::Kind::Tool;
  if (method == "prompts/get") return RoutedCall::Kind::Prompt;
  if (method == "resources/read") return RoutedCall::Kind::Resource;
  return std::nullopt;
}

// The message is the caller's own, so its arguments are moved out of it.
Result<RoutedCall> parse_routed_call(RoutedCall::Kind kind, json::Value& message, std::optional<RequestId> id) {
  auto params = take_message_params(message);
  if (!params) return unexpected(std::move(params.error()));
  auto key = take_string_param(**params, texts_of(kind).key_member);
  if (!key) return unexpected(std::move(key.error()));
  RoutedCall call{kind, std::move(id), std::move(*key), std::nullopt};
  auto& members = message["params"];
  if (kind != RoutedCall::Kind::Resource)
    if (auto it = members.find("arguments"); it != members.end() && it->is_object()) call.arguments = std::move(*it);
  return call;
}

// The connected owner of the call's item and the name its server gave it.
struct Owner {
  std::shared_ptr<UpstreamServer> server;
  std::string upstream_name;
};

Expected<Owner, mcp::ServiceError> find_owner(const RoutedCall& call, const ProxyRegistry& registry,
                                              const ConnectionTable& connections) {
  std::optional<ResolvedItem> resolved;
  switch (call.kind) {
    case RoutedCall::Kind::Tool: resolved = registry.resolve_tool(call.key); break;
    case RoutedCall::Kind::Prompt: resolved = registry.resolve_prompt(call.key); break;
    case RoutedCall::Kind::Resource:
      if (auto server_id = registry.resolve_resource(call.key)) resolved = ResolvedItem{std::move(*server_id), call.key};
      break;
  }
  if (!resolved) return unexpected(routing_error(mcp::kInvalidRequest, std::string(texts_of(call.kind).not_found)));
  auto server = find_connection(connections, resolved->server_id);
  if (!server) return unexpected(routing_error(mcp::kInternalError, "Server not found"));
  return Owner{std::move(server), std::move(resolved->name)};
}

async::Task<Expected<json::Value, mcp::ServiceError>> call_owner(RoutedCall& call, Owner owner) {
  switch (call.kind) {
    case RoutedCall::Kind::Tool: {
      json::Value arguments = call.arguments ? std::move(*call.arguments) : json::Value(json::Object{});
      co_return co_await owner.server->call_upstream_tool(std::move(owner.upstream_name), std::move(arguments));
    }
    case RoutedCall::Kind::Prompt:
      co_return co_await owner.server->get_upstream_prompt(std::move(owner.upstream_name), std::move(call.arguments));
    case RoutedCall::Kind::Resource: break;
  }
  co_return co_await owner.server->read_upstream_resource(std::move(owner.upstream_name));
}

// The owner answers; its reply (or failure) is recorded and passed on.
async::Task<Outcome> route_call(RoutedCall call, std::shared_ptr<ProxyRegistry> registry,
                                std::shared_ptr<ConnectionTable> connections) {
  const RouteTexts& texts = texts_of(call.kind);
  auto owner = find_owner(call, *registry, *connections);
  if (!owner) {
    QM_ERROR(log_target::kProxyRequest, "Failed to get server for {} {}: {}", texts.noun, call.key,
             owner.error().to_string());
    co_return forward_error_reply(std::move(owner.error()), std::move(call.id));
  }
  if (call.kind == RoutedCall::Kind::Tool) QM_INFO(log_target::kProxyRequest, "Calling tool: {}", call.key);
  auto result = co_await call_owner(call, std::move(*owner));
  if (!result) {
    QM_ERROR(log_target::kProxyRequest, "Failed to {} {}: {}", texts.action, call.key, result.error().to_string());
    co_return forward_error_reply(std::move(result.error()), std::move(call.id));
  }
  QM_INFO(log_target::kProxyRequest, "{}{}", texts.success, call.key);
  co_return serialize_proxy_response(std::move(call.id), texts.result, std::move(*result));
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
  QM_ERROR(log_target::kProxyRequest, "Failed to forward message: {}", error.to_string());
  if (!id) return std::nullopt;
  if (const auto* data = error.error_data()) return serialize_error_response(*data, std::move(id));
  return unexpected(GatewayError::server("Failed to forward message"));
}

Outcome serialize_proxy_response(std::optional<RequestId> id, ResultKind kind, json::Value result) {
  if (!id) return std::nullopt;
  if (auto shaped = shape_result(kind, result); !shaped) {
    auto text = fmt::format("Failed to serialize message: {}", shaped.error());
    QM_ERROR(log_target::kProxy, "{}", text);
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

async::Task<Outcome> handle_routed_request(json::Value message, std::optional<RequestId> id,
                                           std::shared_ptr<ProxyRegistry> registry,
                                           std::shared_ptr<ConnectionTable> connections) {
  const std::string& method = message.at("method").get_ref<const std::string&>();
  if (const auto kind = routed_kind(method)) {
    auto call = parse_routed_call(*kind, message, std::move(id));
    if (!call) co_return unexpected(std::move(call.error()));
    co_return co_await route_call(std::move(*call), std::move(registry), std::move(connections));
  }
  if (!id) {
    QM_WARN(log_target::kProxyRequest, "Ignoring unsupported notification: {}", method);
    co_return std::nullopt;
  }
  auto error = routing_error(mcp::kMethodNotFound, fmt::format("Method {} not found", method));
  QM_ERROR(log_target::kProxyRequest, "Failed to forward message: {}", error.to_string());
  co_return forward_error_reply(std::move(error), std::move(id));
}

}  // namespace qm::gateway
