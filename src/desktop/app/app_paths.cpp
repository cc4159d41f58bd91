#include "desktop/app/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::desktop {

namespace {

std::filesystem::path absolute_or_empty(const char* value) {
  if (!value || !*value) return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

Expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = absolute_or_empty(std::getenv("XDG_DATA_HOME"));
  if (base.empty()) {
    auto home = absolute_or_empty(std::getenv("HOME"));
    if (home.empty()) {
      if (const passwd* entry = getpwuid(getuid())) home = absolute_or_empty(entry->pw_dir);
    }
    if (home.empty()) return unexpected(std::string("Failed to get app data directory"));
    base = home / ".local" / "share";
  }
  return base / kAppIdentifier;
}

std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir) { return data_dir / "webview"; }

}  // namespace qm::desktop
