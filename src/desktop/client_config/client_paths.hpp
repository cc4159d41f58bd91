// Where things are: a client template's configuration path in the user's home
// folder, whether something is there, and the bridge program beside ours.
#pragma once

#include "desktop/client_config/config_error.hpp"
#include "desktop/client_config/platform.hpp"

#include <string>
#include <string_view>

namespace qm::desktop::client_config {

inline constexpr std::string_view kHomePlaceholder = "{home}";
// The bridge's file name; it ships in the folder of the desktop program.
inline constexpr std::string_view kConnectorFileName = "qm_connector";

// `pattern` with every "{home}" replaced by `home`, left to right, the
// inserted text never searched again; nothing else is changed (no separator
// or case normalisation). A pattern without the placeholder comes back as it is.
std::string expand_config_template(std::string_view pattern, std::string_view home);

// True when stat() of the path succeeds, following links: a folder counts;
// nothing there, a missing folder on the way, a refused access or a broken
// link count as absent. Blocking.
bool path_present(const std::string& path);

// The full path of the bridge: kConnectorFileName in the folder of
// platform.executable_path(). Fails with "Failed to get executable path: {os
// error}", "Failed to get executable directory" when that path names no
// folder, "Connector path is not valid UTF-8: {path, bad bytes as U+FFFD}"
// (JSON text cannot name it), or "Connector not found at: {path}" when the
// path is not an executable regular file (links followed). Logs "Using
// connector at: {path}" (INFO, "system:Connector") on success. Blocking.
ConfigResult<std::string> resolve_connector_path(const Platform& platform);

}  // namespace qm::desktop::client_config
