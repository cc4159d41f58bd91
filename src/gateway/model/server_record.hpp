// A configured upstream MCP server and what discovery found on it, with their
// JSON forms for the web interface and the `discovered` column.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/model/capabilities.hpp"
#include "mcp/model/items.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway {

// Environment variable names to values; the JSON form leaves the order open.
using EnvMap = std::map<std::string, std::string>;

struct DiscoveredOnServer {
  std::vector<mcp::Tool> tools;
  std::vector<mcp::Prompt> prompts;
  std::vector<mcp::Resource> resources;
  std::vector<mcp::ResourceTemplate> resource_templates;
  mcp::ServerCapabilities capabilities;

  friend bool operator==(const DiscoveredOnServer&, const DiscoveredOnServer&) = default;
};

struct ServerRecord {
  std::string id;
  std::string name;
  std::string transport;  // "stdio" or "http"
  double created_at = 0;  // milliseconds since the Unix epoch
  double updated_at = 0;
  std::optional<std::string> command;
  std::optional<EnvMap> env;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<DiscoveredOnServer> discovered;
  std::optional<std::string> template_key;

  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

// Compact JSON, members in declaration order, absent ones as null.
void serialize_server_record(const ServerRecord& record, std::string& out);

// A record's members as a stored row holds them, for a listing that writes
// each row as it is read: the texts as views into the row, and "discovered"
// as the JSON text that serialize_discovered_on_server wrote, handed on as
// it is (absent: null).
struct StoredServerRecord {
  std::string_view id;
  std::string_view name;
  std::string_view transport;
  double created_at = 0;
  double updated_at = 0;
  std::optional<std::string_view> command;
  const EnvMap* env = nullptr;  // absent: null
  std::optional<std::string_view> url;
  std::optional<std::string_view> description;
  std::optional<std::string_view> discovered_json;
  std::optional<std::string_view> template_key;
};

// The object serialize_server_record writes for the record of these members.
void serialize_stored_server_record(const StoredServerRecord& record, std::string& out);

// {"tools":[..],"prompts":[..],"resources":[..],"resourceTemplates":[..],"capabilities":{..}}
void serialize_discovered_on_server(const DiscoveredOnServer& value, std::string& out);

// From a parsed value: an object with the five members (others skipped) or
// the array of them in order. Faults in the JSON reader's wording.
Expected<DiscoveredOnServer, std::string> deserialize_discovered_on_server(const json::Value& value);
// The same, taking the items out of `value` instead of copying them.
Expected<DiscoveredOnServer, std::string> take_discovered_on_server(json::Value value);
// From JSON text; a member given twice at the top is "duplicate field `x`".
Expected<DiscoveredOnServer, std::string> deserialize_discovered_on_server_text(std::string_view text);

}  // namespace qm::gateway
