#include "desktop/client_config/connector_edit.hpp"

#include "core/json/writer.hpp"
#include "desktop/client_config/client_paths.hpp"
#include "desktop/client_config/config_document.hpp"
#include "desktop/client_config/config_file.hpp"

#include <utility>

namespace qm::desktop::client_config {

ConfigResult<void> install_client_connector(const Platform& platform, std::string_view client_id,
                                            const std::string& config_path) {
  auto connector = resolve_connector_path(platform);
  if (!connector) return unexpected(std::move(connector.error()));
  auto bytes = read_config_bytes(config_path);
  if (!bytes) return unexpected(std::move(bytes.error()));

  json::Value config = json::Value::object();
  if (*bytes) {
    auto parsed = parse_client_config(**bytes);
    if (!parsed) return unexpected(std::move(parsed.error()));
    config = std::move(*parsed);
  }
  auto updated = upsert_connector_entry(client_id, config, *connector, true);
  if (!updated) return unexpected(std::move(updated.error()));

  const std::string text = json::to_pretty(config);
  if (*bytes && **bytes == text) return {};
  return write_config_text(config_path, text);
}

ConfigResult<void> uninstall_client_connector(const std::string& config_path) {
  auto bytes = read_config_bytes(config_path);
  if (!bytes) return unexpected(std::move(bytes.error()));
  if (!*bytes) return {};
  auto config = parse_client_config(**bytes);
  if (!config) return unexpected(std::move(config.error()));
  // Never fails when removing; false when there was no entry to remove.
  if (!*upsert_connector_entry({}, *config, {}, false)) return {};
  return write_config_text(config_path, json::to_pretty(*config));
}

}  // namespace qm::desktop::client_config
