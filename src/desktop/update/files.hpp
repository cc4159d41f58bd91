// File helpers of the updater: the operating system's error texts, writing
// whole buffers, and private folders that remove themselves.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::desktop::update {

// "could not {what} {path}: {os_error_text(errno)}".
std::string os_error(std::string_view what, const std::filesystem::path& path);

// Writes all of `bytes` to `fd` (the file at `path`, named in the error).
Expected<void, std::string> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// A new folder of mode 0700 named `prefix` and six random characters inside
// `parent`, removed with everything in it when this goes.
class PrivateFolder {
 public:
  static Expected<PrivateFolder, std::string> create(const std::filesystem::path& parent, std::string_view prefix);
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qm::desktop::update
