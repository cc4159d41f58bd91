/*
 * Turns gateway failures into the error object of an envelope. map_command_error() picks code and
 * message by the error's kind and passes the field paths of validation findings through
 * to_camel_case_key(). write_command_error() then writes the result, adding "validation" only when
 * the map is present.
 */
#include "desktop/commands/response.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace qm::desktop {

#define QM_LOG_MODULE_PATH "app_lib::commands::error_mapping"

using gateway::GatewayError;

std::string to_camel_case_key(std::string_view field_path) {
  std::string out;
  out.reserve(field_path.size());
  bool after_underscore = false;
  for (char c : field_path) {
    if (c == '_') {
      after_underscore = true;
      continue;
    }
    // The flag survives a run of underscores but is used up by the next character of whatever
    // sort: "a__b" gives "aB", while "a_1b" gives "a1b", because the digit has taken it.
    out += after_underscore && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    after_underscore = false;
  }
  return out;
}

CommandErrorInfo map_command_error(GatewayError error) {
  QM_WARN("system:command:error_map", "Mapping GatewayError: {}", gateway::gateway_error_debug(error));
  using Kind = GatewayError::Kind;
  const std::string code(gateway::gateway_error_code(error.kind()));
  // Falls back to an empty string, so a kind without text still gets a message member.
  const std::string text = error.text() ? *error.text() : std::string();
  switch (error.kind()) {
    case Kind::DbNotFound: {
      const auto* found = error.not_found();
      return {code, fmt::format("{} with ID '{}' not found", found->entity_type, found->id), std::nullopt};
    }
    case Kind::DbDuplicate: {
      const auto* duplicate = error.duplicate();
      return {code,
              fmt::format("Duplicate {} found for field '{}' with value '{}'", duplicate->entity_type,
                          duplicate->field, duplicate->value),
              std::nullopt};
    }
    case Kind::ClientNotFound: return {code, fmt::format("Client '{}' not found", text), std::nullopt};
    case Kind::ServerNotFound: return {code, fmt::format("Server '{}' not found", text), std::nullopt};
    case Kind::TemplateNotFound: return {code, fmt::format("Template '{}' not found", text), std::nullopt};
    case Kind::Validation: {
      // Set even when there are no findings: the envelope then shows an empty object rather than
      // no member.
      std::unordered_map<std::string, std::string> validation;
      for (const auto& detail : *error.details()) {
        validation[detail.field ? to_camel_case_key(*detail.field) : std::string("_form")] = detail.message;
      }
      // The code doubles as the message here; what went wrong is told by the map.
      return {code, code, std::move(validation)};
    }
    default:
      // Every other kind carries one text, which is the message as it stands.
      return {code, text, std::nullopt};
  }
}

void write_command_error(json::Writer& writer, const std::optional<CommandErrorInfo>& error) {
  // The key goes out first because the null and the object are both values for it.
  writer.key("error");
  if (!error) {
    writer.null();
    return;
  }
  writer.begin_object();
  writer.key("code").string(error->code);
  writer.key("message").string(error->message);
  if (error->validation) {
    writer.key("validation").begin_object();
    for (const auto& [key, message] : *error->validation) writer.key(key).string(message);
    writer.end_object();
  }
  writer.end_object();
}

}  // namespace qm::desktop
