/*
 * Finds the user's home and data folders from the environment, with the password database as the
 * fallback for the home. A variable counts only when it holds an absolute path; otherwise the next
 * source is tried, and nullopt comes back when none is left.
 */
#include "core/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qm {

namespace {

// The home folder of the real user id in the password database, or "".
std::string password_database_home() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit. The loop doubles the buffer on ERANGE, up to 1 MiB.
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
    // pw_dir points into `buffer`, so it is copied into the returned string before the buffer
    // goes.
    return found->pw_dir;
  }
}

}  // namespace

std::optional<std::string> usable_home_folder(std::string_view candidate) {
  if (candidate.empty() || candidate.front() != '/') return std::nullopt;
  while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
  // "/" becomes an empty text in a filled optional: test the optional, not the text.
  return std::string(candidate);
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME")) {
    if (auto folder = usable_home_folder(home)) return folder;
  }
  return usable_home_folder(password_database_home());
}

std::optional<std::filesystem::path> user_data_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return std::filesystem::path(data);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home + "/.local/share");
}

}  // namespace qm
