/*
 * Translates between JSON-RPC messages and the variant types of the protocol layer. Decoding takes
 * a parsed value apart by moving its members out, and the presence of "method" and "id" decides
 * which kind of message results. Encoding goes the other way, writing straight into a string
 * through a Writer so that the members keep a chosen order. Both directions share the id rules: a
 * signed 64-bit integer or a text.
 */
#include "mcp/jsonrpc.hpp"

#include "core/json/writer.hpp"

namespace qm::mcp {

json::Value to_json(const RequestId& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) return *number;
  return std::get<std::string>(id);
}

std::optional<RequestId> request_id_from_json(const json::Value& value) {
  // The unsigned case comes first because the cast to a signed type would wrap:
  // 9223372036854775808 is one above INT64_MAX and gives nullopt instead of a negative id.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return RequestId(static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return RequestId(value.get<std::int64_t>());
  if (value.is_string()) return RequestId(value.get<std::string>());
  return std::nullopt;
}

std::string to_string(const RequestId& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) return std::to_string(*number);
  std::string out;
  // Written with its quotes, so the text id "7" stays distinct from the number 7.
  json::write_string(std::get<std::string>(id), out);
  return out;
}

Expected<Message, std::string> decode_message(json::Value value) {
  if (!value.is_object()) return unexpected(std::string("a message must be a JSON object"));
  auto& object = value.get_ref<json::Object&>();
  // Moves a member out and erases it, which avoids copying large params or results. Nullopt means
  // the key was absent; a member holding null still counts as present.
  auto take = [&](const char* key) -> std::optional<json::Value> {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    std::optional<json::Value> out(std::move(it->second));
    object.erase(it);
    return out;
  };

  auto id_member = take("id");
  auto method = take("method");
  if (method) {
    if (!method->is_string()) return unexpected(std::string("\"method\" must be a string"));
    auto params = take("params");
    // No "id" member at all makes a notification. An "id" of null is present, so it goes on to the
    // id check and is refused there. The params are passed on without a check of their type.
    if (!id_member) return Notification{std::move(method->get_ref<std::string&>()), std::move(params)};
    auto id = request_id_from_json(*id_member);
    if (!id) return unexpected(std::string("a request id must be an integer or a string"));
    return Request{std::move(*id), std::move(method->get_ref<std::string&>()), std::move(params)};
  }

  // Without a method the message can only be a response, and that needs an id to be matched to its
  // request.
  if (!id_member) return unexpected(std::string("a message needs a \"method\" or an \"id\""));
  auto id = request_id_from_json(*id_member);
  if (!id) return unexpected(std::string("the response id must be an integer or a string"));
  // Looked at before "error", so a message carrying both is read as a success. A null result is
  // still a result, since take returns it as present.
  if (auto result = take("result")) return Response{std::move(*id), std::move(*result)};
  if (auto error = take("error")) {
    auto data = ErrorData::from_json(*error);
    if (!data) return unexpected(std::string("the error member is not a JSON-RPC error object"));
    return Response{std::move(*id), unexpected(std::move(*data))};
  }
  return unexpected(std::string("a response needs a \"result\" or an \"error\""));
}

namespace {

void write_id(const RequestId& id, json::Writer& writer) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) {
    writer.i64(*number);
  } else {
    writer.string(std::get<std::string>(id));
  }
}

}  // namespace

std::string encode_request(const RequestId& id, std::string_view method, const json::Value* params) {
  std::string out;
  out.reserve(256 + method.size());
  json::Writer writer(out);
  writer.begin_object().key("jsonrpc").string("2.0").key("id");
  write_id(id, writer);
  writer.key("method").string(method);
  // A null pointer leaves "params" out, while a pointer to a JSON null writes the member with the
  // value null.
  if (params) writer.key("params").value(*params);
  writer.end_object();
  return out;
}

std::string encode_notification(std::string_view method, const json::Value* params) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("jsonrpc").string("2.0").key("method").string(method);
  if (params) writer.key("params").value(*params);
  writer.end_object();
  return out;
}

std::string encode_result(const RequestId& id, const json::Value& result) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("jsonrpc").string("2.0").key("id");
  write_id(id, writer);
  writer.key("result").value(result).end_object();
  return out;
}

json::Value error_reply(json::Value id, const ErrorData& error) {
  json::Value reply(json::Value::value_t::object);
  reply["error"] = error.to_json();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::string encode_error(const RequestId& id, const ErrorData& error) {
  const auto reply = error_reply(to_json(id), error);
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  // The Value would give its members in key order, so they are fetched one by one in the wanted
  // order. The lookups rely on error_reply setting all three names; a member added there must be
  // listed here too.
  for (const char* member : {"jsonrpc", "id", "error"}) writer.key(member).value(reply.at(member));
  writer.end_object();
  return out;
}

}  // namespace qm::mcp
