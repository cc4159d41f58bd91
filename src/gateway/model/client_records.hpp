// Client applications, client and server templates, system events, and the
// two small client requests of the web interface, with their JSON forms.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "gateway/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway {

struct ClientRecord {
  std::string id;
  std::string name;
  std::string status;       // "Detected", "Configured" or "Error"
  std::string config_path;  // unique among clients
  double created_at = 0;    // milliseconds since the Unix epoch
  double updated_at = 0;
  std::optional<std::string> template_key;

  friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};

struct ClientTemplate {
  std::string key;
  std::string name;
  std::string config_template;  // path with the "{home}" placeholder
  std::string os;               // "macos", "windows" or "linux"

  friend bool operator==(const ClientTemplate&, const ClientTemplate&) = default;
};

struct ServerTemplate {
  std::string key;
  std::string name;
  std::string description;
  std::string transport;
  std::optional<std::string> command;
  std::optional<std::string> env;  // a JSON object text, handed on as a string
  std::optional<std::string> url;

  friend bool operator==(const ServerTemplate&, const ServerTemplate&) = default;
};

enum class EventSource { Desktop, Gateway, Connector, System };

std::string_view event_source_to_text(EventSource source);
// Exactly one of the names, case-sensitive; else
// "invalid value \"gateway\" for enum EventSource".
Expected<EventSource, std::string> event_source_from_text(std::string_view text);

struct SystemEvent {
  std::string id;  // UUID version 7: text order follows the time of recording
  EventSource source = EventSource::Gateway;
  std::string event_type;  // e.g. "server.created"
  std::optional<std::string> payload;

  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

// Compact JSON, members in declaration order, absent ones as null.
void serialize_client_record(const ClientRecord& record, std::string& out);
void serialize_client_template(const ClientTemplate& record, std::string& out);
void serialize_server_template(const ServerTemplate& record, std::string& out);
void serialize_system_event(const SystemEvent& record, std::string& out);

struct ClientFormData {
  std::string name;
};

struct SetClientServerIdsRequest {
  std::string client_id;
  std::vector<std::string> server_ids;  // in the order given
};

// Faults in the JSON reader's wording ("missing field `clientId`", ...).
Expected<ClientFormData, std::string> deserialize_client_form_data(const json::Value& value);
Expected<SetClientServerIdsRequest, std::string> deserialize_set_client_server_ids_request(const json::Value& value);

// The name must be 2 to 50 bytes of UTF-8, untrimmed.
Result<void> validate_client_form_data(const ClientFormData& form);

}  // namespace qm::gateway
