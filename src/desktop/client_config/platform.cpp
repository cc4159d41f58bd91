/*
 * Asks the running Linux system directly; of the three answers, only the executable path carries
 * an error text.
 */
#include "desktop/client_config/platform.hpp"

#include "core/os_error.hpp"
#include "core/user_folders.hpp"

#include <filesystem>
#include <system_error>

namespace qm::desktop::client_config {

std::optional<std::string> SystemPlatform::home_folder() const { return qm::home_folder(); }

Expected<std::string, std::string> SystemPlatform::executable_path() const {
  std::error_code ec;
  // With ec passed, a failed read comes back as a code, not an exception.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(os_error_text(ec.value()));
  return path.string();
}

std::string_view SystemPlatform::os_name() const { return "linux"; }

}  // namespace qm::desktop::client_config
