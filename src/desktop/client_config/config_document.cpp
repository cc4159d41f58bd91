/*
 * Reads a client's configuration into a JSON tree and adds or removes the bridge entry in it. Both
 * edits change the caller's tree in place and report whether it differs afterwards, so a caller
 * can tell an edit without effect. Installing can fail on a tree of the wrong shape, while
 * removing treats such a tree as holding no entry.
 */
#include "desktop/client_config/config_document.hpp"

#include "core/json/reader.hpp"
#include "core/text.hpp"

#include <string>
#include <utility>

namespace qm::desktop::client_config {

// Encoding is checked before parsing, so bad bytes get the read failure's text and not a parse
// error.
ConfigResult<json::Value> parse_client_config(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return unexpected(ConfigError{std::string(kReadFailed) + "stream did not contain valid UTF-8"});
  auto tree = json::parse(bytes);
  if (!tree) return unexpected(ConfigError{"Failed to parse config: " + tree.error().to_string()});
  return std::move(*tree);
}

json::Value connector_entry(std::string_view client_id, std::string_view connector_path) {
  return json::Value::object({
      {"args", json::Value::array({"--client-id", std::string(client_id)})},
      {"autoApprove", json::Value::array()},
      {"command", std::string(connector_path)},
      {"disabled", false},
      {"env", json::Value::object()},
  });
}

namespace {

// Both failures come before any lasting change: a null root turned into an object has no members,
// so the second check cannot fail after it.
ConfigResult<bool> install_entry(std::string_view client_id, json::Value& config, std::string_view connector_path) {
  if (config.is_null()) config = json::Value::object();
  if (!config.is_object()) return unexpected(ConfigError{"Failed to update config: the root is not an object"});
  auto& root = config.get_ref<json::Object&>();
  auto servers = root.find(kServersMember);
  if (servers == root.end()) {
    // The iterator from emplace replaces end(), so the code below reaches the servers through
    // `servers` in every case.
    servers = root.emplace(std::string(kServersMember), json::Value::object()).first;
  } else if (servers->second.is_null()) {
    servers->second = json::Value::object();
  } else if (!servers->second.is_object()) {
    return unexpected(ConfigError{"Failed to update config: `mcpServers` is not an object"});
  }
  auto entry = connector_entry(client_id, connector_path);
  // The whole entry is compared: one whose `disabled` was set to true differs, is put back to
  // false and counts as changed, while an identical one returns false.
  auto& slot = servers->second.get_ref<json::Object&>()[std::string(kEntryName)];
  // A member just created by the lookup is null, so a new entry counts as a change.
  const bool changed = slot != entry;
  slot = std::move(entry);
  return changed;
}

bool remove_entry(json::Value& config) {
  if (!config.is_object()) return false;
  auto& root = config.get_ref<json::Object&>();
  auto servers = root.find(kServersMember);
  // A null or array `mcpServers` is left alone here, although installing would turn the null into
  // an object.
  if (servers == root.end() || !servers->second.is_object()) return false;
  // erase() returns how many members went, 0 or 1, which tells whether the entry existed.
  return servers->second.get_ref<json::Object&>().erase(std::string(kEntryName)) > 0;
}

}  // namespace

ConfigResult<bool> upsert_connector_entry(std::string_view client_id, json::Value& config,
                                          std::string_view connector_path, bool install) {
  if (install) return install_entry(client_id, config, connector_path);
  return remove_entry(config);
}

}  // namespace qm::desktop::client_config
