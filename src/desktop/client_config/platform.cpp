#include "desktop/client_config/platform.hpp"

#include "core/os_error.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qm::desktop::client_config {

namespace {

// The home folder of the real user id in the password database, or "".
std::string password_database_home() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

}  // namespace

std::optional<std::string> usable_home_folder(std::string_view candidate) {
  if (candidate.empty() || candidate.front() != '/') return std::nullopt;
  while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
  return std::string(candidate);
}

std::optional<std::string> SystemPlatform::home_folder() const {
  if (const char* home = std::getenv("HOME")) {
    if (auto folder = usable_home_folder(home)) return folder;
  }
  return usable_home_folder(password_database_home());
}

Expected<std::string, std::string> SystemPlatform::executable_path() const {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(os_error_text(ec.value()));
  return path.string();
}

std::string_view SystemPlatform::os_name() const { return "linux"; }

}  // namespace qm::desktop::client_config
