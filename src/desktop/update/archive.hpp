// Reading an update package: a gzip-compressed tar archive that holds the
// desktop program and the bridge.
#pragma once

#include "core/result.hpp"
#include "desktop/update/settings.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::desktop::update {

inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";
inline constexpr std::string_view kProgramMissing = "binary for the current target not found in the archive";

// Unpacks kDesktopProgram and kBridgeProgram (at the archive's top level, "./"
// allowed) into `folder`, an empty folder of ours, each as a file of mode 0755
// synced to disk. Each entry is checked before its data is read: a regular
// file (no directory, no link of either kind, no device), a relative name
// without "..", within `limits`; other regular files are read past, not
// written. A package that is no gzip tar or breaks a rule fails with
// kInvalidFormat, one without either program with kProgramMissing, a write
// with the operating system's text. The caller removes `folder` afterwards.
// REQUIRES: the package's signature has been verified.
Expected<void, std::string> unpack_programs(const std::filesystem::path& package, const std::filesystem::path& folder,
                                           const ArchiveLimits& limits);

}  // namespace qm::desktop::update
