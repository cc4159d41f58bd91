// The two update commands of the interface, "check_for_updates" and
// "update_app". Each obtains an updater from the settings it is given (the
// program passes built_in_updater_settings()), runs on the caller's executor
// and answers with the command envelope's text; every failure is
// {"success":false,"error":{"code":"UPDATER-FAILED","message":...}}.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/update/settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::update {

inline constexpr std::string_view kUpdaterFailed = "UPDATER-FAILED";

// The data of check_for_updates (result_writers.hpp writes it).
struct UpdateCheckResult {
  std::string current_version;
  std::string available_version;
  std::string release_date;
  std::string release_notes;
  bool has_update = false;
};

// What update_app needs of the program once an update is installed.
class RestartHost {
 public:
  virtual ~RestartHost() = default;
  // Asks the program to end its event loop, stop the gateway host (its
  // two-stage shutdown) and then call restart_process() with the launch
  // command it recorded at start. Returns at once; it may be called from any
  // thread.
  virtual void request_restart() = 0;
};

// Data: {"currentVersion","availableVersion","releaseDate","releaseNotes","hasUpdate"}
// in this order. Without a newer release both versions are the running one
// and the date and notes are empty; with one, a missing date reads "Unknown
// release date" and missing notes "No release notes available".
async::Task<std::string> check_for_updates(UpdaterSettings settings);

// Checks as check_for_updates does; without a newer release answers
// {"success":true,"data":null}. Otherwise downloads, verifies and installs
// the update, logging "Downloading update" for every piece and "Update
// download finished" at the end (INFO, target "app_lib::update"), then logs
// "Update installed; restarting" and asks `host` to restart: the answer is
// then nullopt, and the program ends without answering the call.
async::Task<std::optional<std::string>> update_app(UpdaterSettings settings, std::shared_ptr<RestartHost> host);

}  // namespace qm::desktop::update
