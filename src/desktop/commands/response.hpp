// The answer of every command: the CommandResponse envelope, the mapping of
// a GatewayError to its error object, and the key rule of validation maps.
//
// Envelope text (compact JSON): {"success":true,"data":...} or
// {"success":false,"error":{"code":..,"message":..[,"validation":{..}]}};
// an absent member is left out, never written as null.
#pragma once

#include "core/json/writer.hpp"
#include "gateway/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm::desktop {

struct CommandErrorInfo {
  std::string code;
  std::string message;
  // Only with "VALIDATION_ERROR": one message per field key; the member order
  // is the map's own and means nothing.
  std::optional<std::unordered_map<std::string, std::string>> validation;
};

// The result of a command without one; written as null.
struct Unit {};

template <class T>
struct CommandResponse {
  bool success = false;
  std::optional<T> data;
  std::optional<CommandErrorInfo> error;

  static CommandResponse ok(T value) { return CommandResponse{true, std::move(value), std::nullopt}; }
  static CommandResponse failure(CommandErrorInfo info) { return CommandResponse{false, std::nullopt, std::move(info)}; }
};

// Logs "Mapping GatewayError: {debug form}" at warning level (target
// "system:command:error_map"), then gives the code and message of the
// error's kind; Validation errors get the map of their findings ("_form" for
// a finding about the whole form, later findings replacing earlier ones).
CommandErrorInfo map_command_error(gateway::GatewayError error);

// Drops every "_" and upper-cases an ASCII letter that directly follows one:
// "client_id" -> "clientId", "_name" -> "Name", "env.MY_VAR" -> "env.MYVAR".
std::string to_camel_case_key(std::string_view field_path);

// The member "error" of an envelope: its object, or null without one.
void write_command_error(json::Writer& writer, const std::optional<CommandErrorInfo>& error);

// The envelope's text; `write_data(writer, value)` writes the result.
template <class T, class WriteData>
std::string write_command_response(const CommandResponse<T>& response, WriteData write_data) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("success").boolean(response.success);
  if (response.data) {
    writer.key("data");
    write_data(writer, *response.data);
  }
  if (response.error) write_command_error(writer, response.error);
  writer.end_object();
  return out;
}

inline std::string write_command_response(const CommandResponse<Unit>& response) {
  return write_command_response(response, [](json::Writer& writer, const Unit&) { writer.null(); });
}

}  // namespace qm::desktop
