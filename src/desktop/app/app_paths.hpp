// Where the desktop program keeps its data: the application's data folder
// (gateway/host/app_paths.hpp) and, inside it, the web view's.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace qm::desktop {

// The data folder, or "Failed to get app data directory" without a home
// folder. Creates nothing.
Expected<std::filesystem::path, std::string> app_data_dir();

// Inside the data folder: the web view's storage (localStorage and caches).
std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir);

}  // namespace qm::desktop
