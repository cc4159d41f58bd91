/*
 * Wraps the system calls the updater writes with, turning failures into texts that name the path.
 */
#include "desktop/update/files.hpp"

#include "core/os_error.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace qm::desktop::update {

namespace fs = std::filesystem;

std::string os_error(std::string_view what, const fs::path& path) {
  // Reads errno, so call it right after the failed call, before anything else can change it.
  return fmt::format("could not {} {}: {}", what, path.string(), os_error_text(errno));
}

Expected<void, std::string> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return unexpected(os_error("write", path));
    // write may take only part of the buffer; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Expected<PrivateFolder, std::string> PrivateFolder::create(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X characters in `pattern` itself, which then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return unexpected(os_error("create a folder in", parent));
  return PrivateFolder(fs::path(pattern));
}

// The emptied source skips removal in its destructor, so the folder is removed once.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace qm::desktop::update
