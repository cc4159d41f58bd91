/*
 * Works out paths as plain text and asks the file system only whether something is there or can be
 * run. Template expansion touches no file, while the presence check and the bridge lookup both
 * call stat(). The lookup settles the path completely before testing it, so its errors can name
 * the path it tried.
 */
#include "desktop/client_config/client_paths.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#define QM_LOG_MODULE_PATH "qm_gateway::client::config"

namespace qm::desktop::client_config {

std::string expand_config_template(std::string_view pattern, std::string_view home) {
  std::string out;
  out.reserve(pattern.size() + home.size());
  // With home "/h", "{home}/a{home}" first yields "/h" and leaves "/a{home}", then yields "/h/a/h"
  // and leaves nothing.
  for (;;) {
    const auto at = pattern.find(kHomePlaceholder);
    if (at == std::string_view::npos) break;
    out.append(pattern.substr(0, at));
    out.append(home);
    pattern.remove_prefix(at + kHomePlaceholder.size());
  }
  out.append(pattern);
  return out;
}

bool path_present(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;  // no such path can exist
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

ConfigResult<std::string> resolve_connector_path(const Platform& platform) {
  auto executable = platform.executable_path();
  if (!executable) return unexpected(ConfigError{"Failed to get executable path: " + executable.error()});
  const auto slash = executable->rfind('/');
  if (slash == std::string::npos) return unexpected(ConfigError{"Failed to get executable directory"});
  // The slash is kept: "/opt/app/x" gives "/opt/app/", and a program directly in the root gives
  // "/".
  std::string connector = executable->substr(0, slash + 1);
  connector.append(kConnectorFileName);
  // The entry is JSON text: a path that has none would name another file.
  if (!is_valid_utf8(connector)) {
    return unexpected(ConfigError{"Connector path is not valid UTF-8: " + to_valid_utf8(connector)});
  }

  struct stat status {};
  // The regular-file test is needed because X_OK also succeeds for a folder that may be searched.
  const bool runnable = ::stat(connector.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                        ::access(connector.c_str(), X_OK) == 0;
  if (!runnable) return unexpected(ConfigError{"Connector not found at: " + connector});
  QM_INFO("system:Connector", "Using connector at: {}", connector);
  return connector;
}

}  // namespace qm::desktop::client_config
