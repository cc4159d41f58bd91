/*
 * Writes command results as JSON through a shared json::Writer. Records whose model has its own
 * serializer go through the templates below, which take the serializer's text and put it in
 * unchanged; small results are written member by member. Each writer emits exactly one value,
 * since its caller has just written the "data" key and expects that key's value next.
 */
#include "desktop/commands/result_writers.hpp"

namespace qm::desktop {

namespace {

// A record that its model writes as compact text.
template <class Record, class Serialize>
void write_serialized(json::Writer& writer, const Record& record, Serialize serialize) {
  // The model serializes into a string, not into the writer, so the text is built apart and then
  // spliced in; string() would escape it into a quoted literal.
  std::string text;
  serialize(record, text);
  writer.raw(text);
}

// [...] of such records, in the order given.
template <class Record, class Serialize>
void write_list(json::Writer& writer, const std::vector<Record>& records, Serialize serialize) {
  writer.begin_array();
  std::string text;
  for (const auto& record : records) {
    // One buffer serves the whole list. Without the clear, a serializer that appends would make
    // the second element repeat the first record in front of its own.
    text.clear();
    serialize(record, text);
    writer.raw(text);
  }
  // With no records the loop is skipped and the array is written as [], not null.
  writer.end_array();
}

// {"<member>":[...]}
template <class Record, class Serialize>
void write_list_object(json::Writer& writer, std::string_view member, const std::vector<Record>& records,
                       Serialize serialize) {
  writer.begin_object().key(member);
  write_list(writer, records, serialize);
  writer.end_object();
}

}  // namespace

void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered) {
  writer.begin_object().key("discovered");
  write_serialized(writer, discovered, gateway::serialize_discovered_on_server);
  writer.end_object();
}

void write_servers_response(json::Writer& writer, const gateway::ServerListing& servers) {
  // The listing already holds its records as JSON text, so there is no loop here: that text must
  // be one complete value.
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
  // Ids are plain text, not JSON, so they need string() for quoting and escaping.
  for (const auto& id : server_ids) writer.string(id);
  writer.end_array().end_object();
}

void write_server_templates_response(json::Writer& writer, const std::vector<gateway::ServerTemplate>& templates) {
  write_list_object(writer, "templates", templates, gateway::serialize_server_template);
}

void write_server_template(json::Writer& writer, const gateway::ServerTemplate& server_template) {
  write_serialized(writer, server_template, gateway::serialize_server_template);
}

void write_system_events(json::Writer& writer, const std::vector<gateway::SystemEvent>& events) {
  // Without a wrapping object, unlike the client and template lists: callers read the array itself
  // as the data.
  write_list(writer, events, gateway::serialize_system_event);
}

void write_update_check_result(json::Writer& writer, const update::UpdateCheckResult& result) {
  // The members go out in the order of these calls, so moving a line changes the text of the
  // answer.
  writer.begin_object();
  writer.key("currentVersion").string(result.current_version);
  writer.key("availableVersion").string(result.available_version);
  writer.key("releaseDate").string(result.release_date);
  writer.key("releaseNotes").string(result.release_notes);
  writer.key("hasUpdate").boolean(result.has_update);
  writer.end_object();
}

void write_clients_response(json::Writer& writer, const std::vector<gateway::ClientRecord>& clients) {
  write_list_object(writer, "clients", clients, gateway::serialize_client_record);
}

void write_client_templates_response(json::Writer& writer, const std::vector<gateway::ClientTemplate>& templates) {
  write_list_object(writer, "templates", templates, gateway::serialize_client_template);
}

}  // namespace qm::desktop
