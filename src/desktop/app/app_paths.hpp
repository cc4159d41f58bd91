// Where the desktop program keeps its data: the per-user data folder
// ($XDG_DATA_HOME, or ~/.local/share when that is unset or not absolute)
// followed by the application identifier.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::desktop {

inline constexpr std::string_view kAppIdentifier = "com.quillmesh.app";

// The data folder, or "Failed to get app data directory" when neither
// variable gives an absolute folder. Creates nothing.
Expected<std::filesystem::path, std::string> app_data_dir();

// Inside the data folder: the web view's storage (localStorage and caches).
std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir);

}  // namespace qm::desktop
