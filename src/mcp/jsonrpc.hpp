// The JSON-RPC 2.0 messages that MCP exchanges: requests, notifications and
// responses, with ids that are integers or texts.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::mcp {

using RequestId = std::variant<std::int64_t, std::string>;

json::Value to_json(const RequestId& id);
// An integer that fits 64 bits or a text; anything else (null, floats, ...) is not an id.
std::optional<RequestId> request_id_from_json(const json::Value& value);
// 7 or "abc" (JSON form).
std::string to_string(const RequestId& id);

struct Request {
  RequestId id;
  std::string method;
  std::optional<json::Value> params;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
};

struct Response {
  RequestId id;
  Expected<json::Value, ErrorData> outcome;  // the result, or the error object
};

using Message = std::variant<Request, Notification, Response>;

// Classifies one message that a peer sent (one element, not a batch). The
// "jsonrpc" member is not checked: some servers leave it out. The error names
// what is wrong.
Expected<Message, std::string> decode_message(json::Value value);

// The error reply to a request: "jsonrpc" "2.0", "id" and "error" (code,
// message and data if any). `id` as the request carried it, whatever its JSON
// type; null when it could not be read. Written as a Value, its members come
// out in key order: {"error":…,"id":…,"jsonrpc":"2.0"}.
json::Value error_reply(json::Value id, const ErrorData& error);

// Compact JSON text of outgoing messages, members in a fixed order
// ("jsonrpc", "id", then the rest).
std::string encode_request(const RequestId& id, std::string_view method, const json::Value* params);
std::string encode_notification(std::string_view method, const json::Value* params);
std::string encode_result(const RequestId& id, const json::Value& result);
// error_reply in that order.
std::string encode_error(const RequestId& id, const ErrorData& error);

}  // namespace qm::mcp
