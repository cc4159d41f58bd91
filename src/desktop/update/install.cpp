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

// The mode of a program installed where there was none.
constexpr mode_t kNewProgramMode = 0755;

// Gives the unpacked file `path` the permission bits `mode`, synced to disk.
Expected<void, std::string> set_mode(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error("open", path));
  const bool done = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (!done) {
    auto failure = unexpected(os_error("set the mode of", path));
    ::close(fd);
    return failure;
  }
  if (::close(fd) != 0) return unexpected(os_error("set the mode of", path));
  return {};
}

// One installed program about to be replaced, and how to undo it.
struct Replacement {
  fs::path installed;
  fs::path fresh;
  fs::path kept;  // where a hard link to the installed file is kept
  bool has_kept = false;
  bool done = false;

  // Keeps the installed file under `kept` (nothing to keep when it is absent
  // or a folder: the rename then fails or replaces nothing), and gives the
  // fresh file the installed one's permission bits (those of a link's
  // target), or kNewProgramMode when there is none. Set-user-ID, set-group-ID
  // and sticky bits are not carried over to a file the updater wrote.
  Expected<void, std::string> keep() {
    struct stat info {};
    if (::lstat(installed.c_str(), &info) != 0) {
      if (errno != ENOENT) return unexpected(os_error("read", installed));
      return set_mode(fresh, kNewProgramMode);
    }
    if (S_ISDIR(info.st_mode)) return {};
    mode_t mode = info.st_mode & 0777;
    if (S_ISLNK(info.st_mode)) {
      struct stat target {};
      mode = ::stat(installed.c_str(), &target) == 0 ? (target.st_mode & 0777) : kNewProgramMode;
    }
    if (::link(installed.c_str(), kept.c_str()) != 0) return unexpected(os_error("keep a link to", installed));
    has_kept = true;
    return set_mode(fresh, mode);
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
