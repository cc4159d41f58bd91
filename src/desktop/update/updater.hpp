// The updater: asks the release endpoints whether a newer release of the
// desktop program exists, and downloads, verifies and installs it.
//
// Start here. The program builds one Updater per update command from its
// settings (built_in_updater_settings) and drops it with the answer:
//
//   auto updater = Updater::create(executor, built_in_updater_settings());
//   auto update = co_await (*updater)->check();              // nullopt: none newer
//   auto done = co_await (*updater)->download_and_install(**update, progress);
//   ... then restart (restart.hpp).
//
// Every failure is a text; the commands put their prefix before it. Network:
// https only (redirects included, at most settings.max_redirects), the
// server's certificate checked against the system's trust store and the
// settings' extra certificates, settings.connect_timeout to connect and
// settings.read_timeout at most without data. The manifest is read up to
// settings.max_manifest_bytes; the package, at most settings.max_package_bytes
// by its Content-Length and by the bytes read, streams into a file in a new
// 0700 folder, is verified, and only then unpacked (install.hpp).
//
// Concurrency: an Updater serves one caller at a time. Installs are serial
// for the whole process: while one runs, download_and_install fails at once
// with kUpdateInProgress.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "desktop/update/settings.hpp"
#include "desktop/update/version.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::mcp {
class HttpClient;
}

namespace qm::desktop::update {

// A release newer than the running program, and where its package is.
struct AvailableUpdate {
  Version version;
  std::optional<std::string> release_date;  // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct DownloadProgress {
  // Each piece of the package as it arrives: its size and the total that the
  // response announced (absent without a valid Content-Length).
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  // Once the whole package has arrived, before it is checked.
  std::function<void()> on_finished;
};

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kUpdateInProgress = "another update is already being installed";
inline constexpr std::string_view kSignedVersionMismatch = "the signed version does not match the release";

// The trusted comment that a release's signature must carry: the desktop
// program's name, a space and the release's version ("quillmesh 0.0.40"), so
// that a signed package is installed only as the version it was signed as.
std::string release_comment(const Version& version);

class Updater {
 public:
  // Fails with kNoEndpoints, the system's text when the own executable cannot
  // be found, kNoExtractPath when it has no parent folder, or a text about an
  // unreadable current version.
  static Expected<std::unique_ptr<Updater>, std::string> create(async::Executor executor, UpdaterSettings settings);
  ~Updater();

  const Version& current_version() const { return current_; }
  // The folder of the installed programs.
  const std::filesystem::path& install_dir() const { return install_dir_; }

  // Asks each endpoint in turn until one gives a manifest; 204 means no
  // update and ends the search. A manifest without a package for this
  // platform fails, whatever its version.
  async::Task<Expected<std::optional<AvailableUpdate>, std::string>> check();

  // Downloads the package, verifies its signature with the settings' key,
  // checks that the signature's trusted comment is release_comment of the
  // update's version (kSignedVersionMismatch otherwise: an older signed
  // release served under a newer version is not installed) and installs it.
  // The installed programs are untouched on failure.
  async::Task<Expected<void, std::string>> download_and_install(AvailableUpdate update, DownloadProgress progress);

 private:
  struct Blocking;
  Updater(UpdaterSettings settings, Version current, std::filesystem::path install_dir,
          std::shared_ptr<mcp::HttpClient> client);
  // `endpoint` with its placeholders replaced.
  std::string endpoint_url(std::string endpoint) const;

  // Constant after construction.
  const UpdaterSettings settings_;
  const Version current_;
  const std::filesystem::path install_dir_;
  const std::shared_ptr<mcp::HttpClient> client_;

  // Made by the first install.
  std::unique_ptr<Blocking> blocking_;
};

}  // namespace qm::desktop::update
