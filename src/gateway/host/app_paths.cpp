/*
 * Appends the application identifier to the user's data folder, if there is one.
 */
#include "gateway/host/app_paths.hpp"

#include "core/user_folders.hpp"

namespace qm::gateway {

std::optional<std::filesystem::path> app_data_dir() {
  auto data = user_data_folder();
  if (!data) return std::nullopt;
  return *data / kAppIdentifier;
}

}  // namespace qm::gateway
