/*
 * Builds both answers through one helper that streams the envelope into a string, so they share
 * key order, status and content type.
 */
#include "gateway/api/routes.hpp"
#include "core/version.hpp"

#include "core/json/writer.hpp"

#include <optional>

namespace qm::gateway::api {

namespace {

// ApiResponse: success, message, then data (null when there is none).
HttpAnswer api_response(std::string_view message, const std::optional<json::Value>& data) {
  std::string body;
  json::Writer writer(body);
  writer.begin_object().key("success").boolean(true).key("message").string(message).key("data");
  // The "data" key is already written at this point, so a value must follow in either case or the
  // body would not be valid JSON.
  if (data) {
    writer.value(*data);
  } else {
    writer.null();
  }
  writer.end_object();
  return {200, "application/json", std::move(body)};
}

}  // namespace

HttpAnswer health_answer() { return api_response("QuillMesh is running :)", std::nullopt); }

HttpAnswer status_answer() {
  json::Value data = json::Value::object();
  data["version"] = kGatewayVersion;
  data["name"] = "qm_gateway";
  data["description"] = "";
  return api_response("Server status", data);
}

}  // namespace qm::gateway::api
