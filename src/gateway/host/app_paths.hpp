// Where the application keeps its data on this computer.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::gateway {

// The application identifier: the name of its data folder.
inline constexpr std::string_view kAppIdentifier = "com.quillmesh.app";

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.quillmesh.app; nullopt when the
// user has no home folder. Nothing is created.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace qm::gateway
