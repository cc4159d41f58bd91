// What the updater is built from: the release endpoints, the key that signs
// releases, the limits and time-outs. The program hands it the built-in
// values (built_in_updater_settings); tests hand it their own server, key and
// shorter time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::update {

// The two programs a release package holds; they are installed side by side.
inline constexpr std::string_view kDesktopProgram = "quillmesh";
inline constexpr std::string_view kBridgeProgram = "qm_connector";

// The kind of package this build installs from: a gzip-compressed tar archive.
inline constexpr std::string_view kBundleType = "tgz";

// Caps on what a package may unpack to.
struct ArchiveLimits {
  std::size_t max_entries = 16;
  std::uint64_t max_entry_bytes = std::uint64_t{512} << 20;
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
};

struct UpdaterSettings {
  // Declared, so that this is no aggregate: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice (a default argument counts).
  UpdaterSettings() = default;

  // Release manifest addresses, asked in order; they may hold the
  // placeholders {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}.
  std::vector<std::string> endpoints;
  // Standard base64 of a minisign public-key file (comment line and key line).
  std::string pubkey;
  // Certificates trusted besides the system's (a PEM file).
  std::optional<std::string> extra_ca_file;

  // The running program's version, and what the URL placeholders and the
  // platform keys ("{target}-{arch}-{bundle}", then "{target}-{arch}") name.
  std::string current_version;
  std::string target = "linux";
  std::string arch;  // the build's processor architecture when empty
  std::optional<std::string> bundle_type = std::string(kBundleType);

  std::chrono::milliseconds connect_timeout{15000};
  // The longest wait for data from a server, head and body alike.
  std::chrono::milliseconds read_timeout{60000};
  int max_redirects = 5;
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;
  ArchiveLimits archive;

  // The installed desktop program, beside which the bridge lies; this
  // process's own executable when absent.
  std::optional<std::filesystem::path> executable;
  // Where the download folder is made; the system's temporary folder when absent.
  std::optional<std::filesystem::path> temp_dir;
};

// The settings of this build: the endpoints, key and package limit set when
// it was configured (QM_UPDATE_*), the desktop program's version, and the
// defaults above.
UpdaterSettings built_in_updater_settings();

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();

}  // namespace qm::desktop::update
