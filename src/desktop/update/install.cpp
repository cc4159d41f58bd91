#include "desktop/update/install.hpp"

#include "desktop/update/archive.hpp"
#include "desktop/update/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::desktop::update {

namespace fs = std::filesystem;

namespace {

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// One installed program about to be replaced, and how to undo it.
struct Replacement {
  fs::path installed;
  fs::path fresh;
  fs::path kept;  // where a hard link to the installed file is kept
  bool has_kept = false;
  bool done = false;

  // Keeps the installed file under `kept` (nothing to keep when it is absent
  // or a folder: the rename then fails or replaces nothing).
  Expected<void, std::string> keep() {
    struct stat info {};
    if (::lstat(installed.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return unexpected(os_error("read", installed));
    }
    if (S_ISDIR(info.st_mode)) return {};
    if (::link(installed.c_str(), kept.c_str()) != 0) return unexpected(os_error("keep a link to", installed));
    has_kept = true;
    return {};
  }

  Expected<void, std::string> replace() {
    if (::rename(fresh.c_str(), installed.c_str()) != 0) return unexpected(os_error("replace", installed));
    done = true;
    return {};
  }

  void undo() {
    if (!done) return;
    if (has_kept) {
      ::rename(kept.c_str(), installed.c_str());
    } else {
      ::unlink(installed.c_str());
    }
  }
};

}  // namespace

Expected<void, std::string> install_package(const fs::path& package, const fs::path& install_dir,
                                            const ArchiveLimits& limits) {
  auto staging = PrivateFolder::create(install_dir, ".quillmesh-update-");
  if (!staging) return unexpected(std::move(staging.error()));
  auto unpacked = unpack_programs(package, staging->path(), limits);
  if (!unpacked) return unpacked;

  // The bridge first: a new bridge works with the old desktop program for the
  // moment between the two renames.
  Replacement replacements[] = {
      {install_dir / kBridgeProgram, staging->path() / kBridgeProgram,
       staging->path() / (std::string(kBridgeProgram) + ".previous")},
      {install_dir / kDesktopProgram, staging->path() / kDesktopProgram,
       staging->path() / (std::string(kDesktopProgram) + ".previous")},
  };
  for (auto& replacement : replacements) {
    auto kept = replacement.keep();
    if (!kept) return kept;
  }
  for (auto& replacement : replacements) {
    auto replaced = replacement.replace();
    if (!replaced) {
      for (auto& earlier : replacements) earlier.undo();
      sync_folder(install_dir);
      return replaced;
    }
  }
  sync_folder(install_dir);
  return {};
}

}  // namespace qm::desktop::update
