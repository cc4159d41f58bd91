// The JSON-RPC side of a connection proxy: request ids, params accessors,
// success and error responses, the initialize result, and the routing of
// tools/call, prompts/get and resources/read to the server that owns the item.
//
// Every reply is a JSON value whose objects keep their members in byte order,
// so the text on the wire reads "error","id","jsonrpc" or "id","jsonrpc","result".
// A message without an "id" never gets a reply; its routed work still runs.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "gateway/error.hpp"
#include "mcp/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "gateway/proxy/connections.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway {

class ProxyRegistry;

using RequestId = mcp::RequestId;

// What handling one message gives: a reply, no reply, or a failure (which the
// connection answers with -32603 "Internal error" when the message has an id).
using Outcome = Result<std::optional<json::Value>>;

// The message's "id": absent, an integer in the signed 64-bit range or a text.
// Any other value is the -32600 error object "Invalid request id: {reason}".
Expected<std::optional<RequestId>, mcp::ErrorData> convert_request_id(const json::Value& message);

// The "params" member whatever its type, or Server "Params not found".
Result<const json::Value*> take_message_params(const json::Value& message);
// A string member of params, or Server "{name} not found".
Result<std::string> take_string_param(const json::Value& params, std::string_view name);

// mcp::error_reply with the id, or null:
// {"error":{"code","message"[,"data"]},"id":id or null,"jsonrpc":"2.0"}
json::Value serialize_error_response(mcp::ErrorData error, std::optional<RequestId> id);

// How an upstream failure reaches the client: an MCP error as an error reply
// (no reply without an id), any other failure as Server "Failed to forward message".
Outcome forward_error_reply(mcp::ServiceError error, std::optional<RequestId> id);

// The result kinds a success response carries; each keeps the members of its
// MCP result type only.
enum class ResultKind { Object, CallTool, GetPrompt, ReadResource };

// {"id":id,"jsonrpc":"2.0","result":result}, or no reply without an id.
Outcome serialize_proxy_response(std::optional<RequestId> id, ResultKind kind, json::Value result);

// The gateway's own initialize result for the requested protocol version.
json::Value build_initialize_result(std::string_view requested_version);
// Answers "initialize": the result, or -32602 for missing or unreadable params.
Outcome handle_initialize(const json::Value& message, std::optional<RequestId> id);

// Every method the proxy does not answer itself: tools/call, prompts/get and
// resources/read go to their owner, other requests get -32601, other
// notifications are ignored. `id` is the message's, converted once by the
// caller; the message must have a string "method". Runs on the proxy's
// sequence, which owns the registry and the connection table.
async::Task<Outcome> handle_routed_request(json::Value message, std::optional<RequestId> id,
                                           std::shared_ptr<ProxyRegistry> registry,
                                           std::shared_ptr<ConnectionTable> connections);

}  // namespace qm::gateway
