/*
 * Takes the gateway's own data folder, replacing any failure with one fixed text, and derives the
 * web view's folder by joining paths.
 */
#include "desktop/app/app_paths.hpp"

#include "gateway/host/app_paths.hpp"

namespace qm::desktop {

Expected<std::filesystem::path, std::string> app_data_dir() {
  auto dir = gateway::app_data_dir();
  if (!dir) return unexpected(std::string("Failed to get app data directory"));
  return std::move(*dir);
}

std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir) { return data_dir / "webview"; }

}  // namespace qm::desktop
