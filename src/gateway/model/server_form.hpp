// The server form of the web interface's server editor, the two requests
// that carry it, and its declared validation rules.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "gateway/error.hpp"
#include "gateway/model/server_record.hpp"

#include <optional>
#include <string>

namespace qm::gateway {

// Texts exactly as received: nothing trimmed or case-folded.
struct ServerFormData {
  std::string name;
  std::string transport;
  std::optional<std::string> command;
  std::optional<EnvMap> env;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> template_key;
  DiscoveredOnServer discovered;

  friend bool operator==(const ServerFormData&, const ServerFormData&) = default;
};

struct SaveServerRequest {
  std::optional<std::string> id;  // absent for a new server
  ServerFormData form;
};

// What a successful save answers: the saved server's id, nothing more.
struct SaveServerResponse {
  std::string id;
};

struct DiscoverResourcesRequest {
  ServerFormData form;
};

// Faults in the JSON reader's wording ("missing field `name`", ...). The
// discovery's items are taken out of `value`, not copied: pass a value the
// caller no longer needs with std::move.
Expected<ServerFormData, std::string> deserialize_server_form_data(json::Value value);
Expected<SaveServerRequest, std::string> deserialize_save_server_request(json::Value value);
Expected<DiscoverResourcesRequest, std::string> deserialize_discover_resources_request(json::Value value);

// Nothing when the form passes; else its findings (name first, then
// transport). Lengths in UTF-8 bytes: name 2..50, transport at least 1.
std::optional<ValidationReport> validate_server_form_data(const ServerFormData& form);

using qm::is_blank;

}  // namespace qm::gateway
