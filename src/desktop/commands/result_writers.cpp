#include "desktop/commands/result_writers.hpp"

namespace qm::desktop {

void write_discovered_response(json::Writer& writer, const gateway::DiscoveredOnServer& discovered) {
  std::string text;
  gateway::serialize_discovered_on_server(discovered, text);
  writer.begin_object().key("discovered").raw(text).end_object();
}

namespace {

// {"<member>":[...]} of records that their model writes as compact text.
template <class Record, class Serialize>
void write_list_object(json::Writer& writer, std::string_view member, const std::vector<Record>& records,
                       Serialize serialize) {
  writer.begin_object().key(member).begin_array();
  std::string text;
  for (const auto& record : records) {
    text.clear();
    serialize(record, text);
    writer.raw(text);
  }
  writer.end_array().end_object();
}

}  // namespace

void write_clients_response(json::Writer& writer, const std::vector<gateway::ClientRecord>& clients) {
  write_list_object(writer, "clients", clients, gateway::serialize_client_record);
}

void write_client_templates_response(json::Writer& writer, const std::vector<gateway::ClientTemplate>& templates) {
  write_list_object(writer, "templates", templates, gateway::serialize_client_template);
}

}  // namespace qm::desktop
