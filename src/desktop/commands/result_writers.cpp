#include "desktop/commands/result_writers.hpp"

namespace qm::desktop {

namespace {

// A record whose serializer appends its compact text to a string.
template <class Record>
void write_serialized(json::Writer& writer, const Record& record, void (*serialize)(const Record&, std::string&)) {
  std::string text;
  serialize(record, text);
  writer.raw(text);
}

template <class Record>
void write_list(json::Writer& writer, const std::vector<Record>& records,
                void (*serialize)(const Record&, std::string&)) {
  // One text for the whole list: the records are appended to it in turn.
  std::string text = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ',';
    serialize(records[i], text);
  }
  text += ']';
  writer.raw(text);
}

}  // namespace

void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered) {
  writer.begin_object().key("discovered");
  write_serialized(writer, discovered, gateway::serialize_discovered_on_server);
  writer.end_object();
}

void write_servers_response(json::Writer& writer, const gateway::ServerListing& servers) {
  writer.begin_object().key("servers").raw(servers.json).end_object();
}

void write_server_record(json::Writer& writer, const gateway::ServerRecord& server) {
  write_serialized(writer, server, gateway::serialize_server_record);
}

void write_save_server_response(json::Writer& writer, const gateway::SaveServerResponse& saved) {
  writer.begin_object().key("id").string(saved.id).end_object();
}

void write_server_ids_response(json::Writer& writer, const std::vector<std::string>& server_ids) {
  writer.begin_object().key("serverIds").begin_array();
  for (const auto& id : server_ids) writer.string(id);
  writer.end_array().end_object();
}

void write_server_templates_response(json::Writer& writer, const std::vector<gateway::ServerTemplate>& templates) {
  writer.begin_object().key("templates");
  write_list(writer, templates, gateway::serialize_server_template);
  writer.end_object();
}

void write_server_template(json::Writer& writer, const gateway::ServerTemplate& server_template) {
  write_serialized(writer, server_template, gateway::serialize_server_template);
}

void write_system_events(json::Writer& writer, const std::vector<gateway::SystemEvent>& events) {
  write_list(writer, events, gateway::serialize_system_event);
}

}  // namespace qm::desktop
