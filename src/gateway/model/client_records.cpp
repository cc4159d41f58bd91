/*
 * Turns client, template and event records into JSON text, and JSON values into the two client
 * requests. The serializers write through a json::Writer over the caller's string, with camelCase
 * member names that differ from the C++ fields. The deserializers describe the expected members in
 * a table bound to a local struct and let the record reader fill it. Reading checks only the shape
 * of the input; the name's length is a separate step that callers run on the finished form.
 */
#include "gateway/model/client_records.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "gateway/model/length_rule.hpp"
#include "core/json/record_reader.hpp"

#include <fmt/format.h>

#include <array>

namespace qm::gateway {

namespace {

// Indexed by the enum's numeric value, so the order must match EventSource: Desktop is 0, System
// is 3. A new source needs its name at the same position and a larger array size, or both
// conversions go wrong.
constexpr std::array<std::string_view, 4> kEventSourceNames = {"Desktop", "Gateway", "Connector", "System"};

}  // namespace

std::string_view event_source_to_text(EventSource source) {
  return kEventSourceNames[static_cast<std::size_t>(source)];
}

// The index of the matching name becomes the enum value: "Gateway" is found at 1 and gives
// EventSource::Gateway.
Expected<EventSource, std::string> event_source_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kEventSourceNames.size(); ++i)
    if (kEventSourceNames[i] == text) return static_cast<EventSource>(i);
  return unexpected(fmt::format("invalid value {} for enum EventSource", debug_quote(text)));
}

void serialize_client_record(const ClientRecord& record, std::string& out) {
  json::Writer writer(out);
  writer.begin_object();
  writer.key("id").string(record.id);
  writer.key("name").string(record.name);
  writer.key("status").string(record.status);
  writer.key("configPath").string(record.config_path);
  writer.key("createdAt").f64(record.created_at);
  writer.key("updatedAt").f64(record.updated_at);
  writer.key("templateKey").string(record.template_key);
  writer.end_object();
}

void serialize_client_template(const ClientTemplate& record, std::string& out) {
  json::Writer writer(out);
  writer.begin_object();
  writer.key("key").string(record.key);
  writer.key("name").string(record.name);
  writer.key("configTemplate").string(record.config_template);
  writer.key("os").string(record.os);
  writer.end_object();
}

void serialize_server_template(const ServerTemplate& record, std::string& out) {
  json::Writer writer(out);
  writer.begin_object();
  writer.key("key").string(record.key);
  writer.key("name").string(record.name);
  writer.key("description").string(record.description);
  writer.key("transport").string(record.transport);
  writer.key("command").string(record.command);
  writer.key("env").string(record.env);
  writer.key("url").string(record.url);
  writer.end_object();
}

void serialize_system_event(const SystemEvent& record, std::string& out) {
  json::Writer writer(out);
  writer.begin_object();
  writer.key("id").string(record.id);
  writer.key("source").string(event_source_to_text(record.source));
  writer.key("eventType").string(record.event_type);
  writer.key("payload").string(record.payload);
  writer.end_object();
}

Expected<ClientFormData, std::string> deserialize_client_form_data(const json::Value& value) {
  ClientFormData form;
  // The table holds a binding to form.name, so the form must exist before it and read_record fills
  // the form directly. On a fault the form is dropped and only the message is returned.
  const json::RecordMember members[] = {{"name", true, json::text_member(form.name)}};
  if (auto fault = json::read_record(value, "ClientFormData", members)) return unexpected(std::move(*fault));
  return form;
}

Expected<SetClientServerIdsRequest, std::string> deserialize_set_client_server_ids_request(const json::Value& value) {
  SetClientServerIdsRequest request;
  const json::RecordMember members[] = {
      {"clientId", true, json::text_member(request.client_id)},
      {"serverIds", true, json::text_list_member(request.server_ids)},
  };
  if (auto fault = json::read_record(value, "SetClientServerIdsRequest", members))
    return unexpected(std::move(*fault));
  return request;
}

Result<void> validate_client_form_data(const ClientFormData& form) {
  ValidationReport report;
  // The limits count bytes, not characters: "A" is too short, while "é" alone passes, as it takes
  // two bytes in UTF-8.
  detail::check_length(report, "name", form.name, 2, 50);
  if (report.empty()) return {};
  return unexpected(validation_error_from_report(std::move(report)));
}

}  // namespace qm::gateway
