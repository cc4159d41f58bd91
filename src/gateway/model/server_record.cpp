/*
 * Writes server records and discovery results as JSON, and reads discovery results back. Both
 * kinds of record go through the write_record template, which fixes the member order and leaves
 * the value of "discovered" to a callable: one caller builds it from the typed object, the other
 * hands on stored text. The ways of reading, from a value or from text, all end in
 * take_discovered_on_server, which owns its value and can therefore move the lists out.
 */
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

// The list is moved out of the member, which take_discovered_on_server owns.
template <class T>
json::TakingMemberReader items_member(std::vector<T>& out) {
  return json::taken_member(out, mcp::items_from_json<T>);
}

void write_discovered(json::Writer& writer, const DiscoveredOnServer& value) {
  writer.begin_object();
  write_items(writer, "tools", value.tools);
  write_items(writer, "prompts", value.prompts);
  write_items(writer, "resources", value.resources);
  write_items(writer, "resourceTemplates", value.resource_templates);
  writer.key("capabilities");
  // Follows its key directly, because the capabilities write their own value into the same writer.
  value.capabilities.write(writer);
  writer.end_object();
}

// Serves both kinds of record: the text is a std::string in one and a std::string_view in the
// other, and the explicit conversion hands the writer a single type.
template <class Text>
void write_optional(json::Writer& writer, const std::optional<Text>& text) {
  if (text)
    writer.string(std::string_view(*text));
  else
    writer.null();
}

// The one layout of a server record, for a record and for a stored row;
// `write_discovered_member` writes the value of "discovered".
template <class Record, class WriteDiscovered>
void write_record(json::Writer& writer, const Record& record, const EnvMap* env,
                  WriteDiscovered write_discovered_member) {
  writer.begin_object();
  writer.key("id").string(std::string_view(record.id));
  writer.key("name").string(std::string_view(record.name));
  writer.key("transport").string(std::string_view(record.transport));
  writer.key("createdAt").f64(record.created_at);
  writer.key("updatedAt").f64(record.updated_at);
  writer.key("command");
  write_optional(writer, record.command);
  writer.key("env");
  // A null pointer and an empty map stay distinct in the output: the first gives null, the second
  // an empty object.
  if (env) {
    writer.begin_object();
    for (const auto& [name, value] : *env) writer.key(name).string(value);
    writer.end_object();
  } else {
    writer.null();
  }
  writer.key("url");
  write_optional(writer, record.url);
  writer.key("description");
  write_optional(writer, record.description);
  writer.key("discovered");
  // The callable has to write exactly one value, since its key is already out and the next key
  // follows at once.
  write_discovered_member();
  writer.key("templateKey");
  write_optional(writer, record.template_key);
  writer.end_object();
}

}  // namespace

void serialize_server_record(const ServerRecord& record, std::string& out) {
  json::Writer writer(out);
  // Points at the map inside the record instead of copying it; the pointer is needed only during
  // this call.
  write_record(writer, record, record.env ? &*record.env : nullptr, [&] {
    if (record.discovered)
      write_discovered(writer, *record.discovered);
    else
      writer.null();
  });
}

void serialize_stored_server_record(const StoredServerRecord& record, std::string& out) {
  json::Writer writer(out);
  write_record(writer, record, record.env, [&] {
    // The text is inserted as it stands, so it must be one complete JSON value, or the whole
    // record around it becomes invalid.
    if (record.discovered_json)
      writer.raw(*record.discovered_json);
    else
      writer.null();
  });
}

void serialize_discovered_on_server(const DiscoveredOnServer& value, std::string& out) {
  json::Writer writer(out);
  write_discovered(writer, value);
}

// Passing the const value on by value makes a copy, so the caller's stays intact while the copy is
// emptied.
Expected<DiscoveredOnServer, std::string> deserialize_discovered_on_server(const json::Value& value) {
  return take_discovered_on_server(value);
}

Expected<DiscoveredOnServer, std::string> take_discovered_on_server(json::Value value) {
  DiscoveredOnServer result;
  const json::TakenRecordMember members[] = {
      {"tools", true, items_member(result.tools)},
      {"prompts", true, items_member(result.prompts)},
      {"resources", true, items_member(result.resources)},
      {"resourceTemplates", true, items_member(result.resource_templates)},
      {"capabilities", true, json::taken_member(result.capabilities, mcp::ServerCapabilities::from_json)},
  };
  // All five members are required, so an object without "prompts" is a fault, whereas one with an
  // empty list there is read.
  if (auto fault = json::take_record(std::move(value), "DiscoveredOnServer", members)) return unexpected(std::move(*fault));
  return result;
}

Expected<DiscoveredOnServer, std::string> deserialize_discovered_on_server_text(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates_depth = 1;
  auto value = json::parse(text, options);
  if (!value) return unexpected(value.error().to_string());
  // The parsed value belongs to this function alone, so it is moved on and its items need no copy.
  return take_discovered_on_server(std::move(*value));
}

}  // namespace qm::gateway
