/*
 * Each edit is a function from the file's old bytes to its new text, handed to edit_config_file,
 * which does the reading and writing. That function can run more than once when the file changes
 * meanwhile, so each run parses the bytes it is given and keeps nothing from an earlier run.
 */
#include "desktop/client_config/connector_edit.hpp"

#include "core/json/writer.hpp"
#include "desktop/client_config/client_paths.hpp"
#include "desktop/client_config/config_document.hpp"

#include <utility>

namespace qm::desktop::client_config {

ConfigResult<void> install_client_connector(const Platform& platform, std::string_view client_id,
                                            const std::string& config_path, const EditOptions& options) {
  // Resolved once, ahead of the edit: a failure here leaves the file unread, and every rerun
  // writes the same path. The closure may capture by reference because edit_config_file blocks
  // until the edit is over.
  auto connector = resolve_connector_path(platform);
  if (!connector) return unexpected(std::move(connector.error()));
  const ConfigEdit edit = [&](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
    json::Value config = json::Value::object();
    if (bytes) {
      auto parsed = parse_client_config(*bytes);
      if (!parsed) return unexpected(std::move(parsed.error()));
      config = std::move(*parsed);
    }
    auto updated = upsert_connector_entry(client_id, config, *connector, true);
    if (!updated) return unexpected(std::move(updated.error()));
    std::string text = json::to_pretty(config);
    // A file that already holds exactly that text is left alone.
    if (bytes && *bytes == text) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
  };
  return edit_config_file(config_path, edit, options);
}

ConfigResult<void> uninstall_client_connector(const std::string& config_path, const EditOptions& options) {
  const ConfigEdit edit = [](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
    if (!bytes) return std::optional<std::string>();
    auto config = parse_client_config(*bytes);
    if (!config) return unexpected(std::move(config.error()));
    // Never fails when removing; false when there was no entry to remove.
    if (!*upsert_connector_entry({}, *config, {}, false)) return std::optional<std::string>();
    // The whole tree is written out, so the spacing of the entries that stay takes the pretty form
    // as well.
    return std::optional<std::string>(json::to_pretty(*config));
  };
  return edit_config_file(config_path, edit, options);
}

}  // namespace qm::desktop::client_config
