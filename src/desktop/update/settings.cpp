/*
 * Fills the updater's settings with the values fixed at build time and leaves the other fields at
 * their defaults.
 */
#include "desktop/update/settings.hpp"

#include "core/version.hpp"

#include "desktop/update/build_settings.hpp"

namespace qm::desktop::update {

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings settings;
  settings.endpoints.assign(build::kEndpoints.begin(), build::kEndpoints.end());
  settings.pubkey = std::string(build::kPublicKey);
  settings.current_version = std::string(kDesktopVersion);
  settings.arch = std::string(build_arch());
  settings.max_package_bytes = build::kMaxPackageBytes;
  return settings;
}

// The preprocessor picks one branch, so this names the processor compiled for, not the one
// running. A 32-bit RISC-V build gets "unknown".
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace qm::desktop::update
