// Installing a verified package over the installed programs.
#pragma once

#include "core/result.hpp"
#include "desktop/update/settings.hpp"

#include <filesystem>
#include <string>

namespace qm::desktop::update {

// Unpacks the package (unpack_programs) into a new folder inside
// `install_dir`, so that the programs are renamed within one file system,
// then renames the bridge and then the desktop program over the installed
// ones. Each installed program keeps the permission bits of the one it
// replaces (0755 where there was none). Whatever fails, the installed programs stay as they were: before a
// rename the installed file is kept as a hard link, and a bridge already
// replaced is put back when the desktop program's rename fails. The new
// folder is removed in every case. Errors: the archive's texts, or the
// operating system's.
// REQUIRES: the package's signature has been verified; no other install into
// `install_dir` runs at the same time.
Expected<void, std::string> install_package(const std::filesystem::path& package,
                                            const std::filesystem::path& install_dir, const ArchiveLimits& limits);

}  // namespace qm::desktop::update
