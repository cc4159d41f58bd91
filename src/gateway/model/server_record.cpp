#include "gateway/model/server_record.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/json/record_reader.hpp"

#include <string_view>

namespace qm::gateway {

namespace {

template <class T>
void write_items(json::Writer& writer, std::string_view key, const std::vector<T>& items) {
  writer.key(key).begin_array();
  for (const auto& item : items) writer.value(item.json());
  writer.end_array();
}

// Moves the list out of the member: the readers below are handed members of
// a value that take_discovered_on_server owns, so nothing const is changed.
template <class T>
json::MemberReader items_member(std::vector<T>& out) {
  return json::parsed_member(
      out, [](const json::Value& value) { return mcp::items_from_json<T>(std::move(const_cast<json::Value&>(value))); });
}

void write_discovered(json::Writer& writer, const DiscoveredOnServer& value) {
  writer.begin_object();
  write_items(writer, "tools", value.tools);
  write_items(writer, "prompts", value.prompts);
  write_items(writer, "resources", value.resources);
  write_items(writer, "resourceTemplates", value.resource_templates);
  writer.key("capabilities");
  value.capabilities.write(writer);
  writer.end_object();
}

}  // namespace

void serialize_server_record(const ServerRecord& record, std::string& out) {
  json::Writer writer(out);
  writer.begin_object();
  writer.key("id").string(record.id);
  writer.key("name").string(record.name);
  writer.key("transport").string(record.transport);
  writer.key("createdAt").f64(record.created_at);
  writer.key("updatedAt").f64(record.updated_at);
  writer.key("command").string(record.command);
  writer.key("env");
  if (record.env) {
    writer.begin_object();
    for (const auto& [name, value] : *record.env) writer.key(name).string(value);
    writer.end_object();
  } else {
    writer.null();
  }
  writer.key("url").string(record.url);
  writer.key("description").string(record.description);
  writer.key("discovered");
  if (record.discovered)
    write_discovered(writer, *record.discovered);
  else
    writer.null();
  writer.key("templateKey").string(record.template_key);
  writer.end_object();
}

void serialize_discovered_on_server(const DiscoveredOnServer& value, std::string& out) {
  json::Writer writer(out);
  write_discovered(writer, value);
}

Expected<DiscoveredOnServer, std::string> deserialize_discovered_on_server(const json::Value& value) {
  return take_discovered_on_server(value);
}

Expected<DiscoveredOnServer, std::string> take_discovered_on_server(json::Value value) {
  DiscoveredOnServer result;
  const json::RecordMember members[] = {
      {"tools", true, items_member(result.tools)},
      {"prompts", true, items_member(result.prompts)},
      {"resources", true, items_member(result.resources)},
      {"resourceTemplates", true, items_member(result.resource_templates)},
      {"capabilities", true, json::parsed_member(result.capabilities, mcp::ServerCapabilities::from_json)},
  };
  if (auto fault = json::read_record(value, "DiscoveredOnServer", members)) return unexpected(std::move(*fault));
  return result;
}

Expected<DiscoveredOnServer, std::string> deserialize_discovered_on_server_text(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates_depth = 1;
  auto value = json::parse(text, options);
  if (!value) return unexpected(value.error().to_string());
  return take_discovered_on_server(std::move(*value));
}

}  // namespace qm::gateway
