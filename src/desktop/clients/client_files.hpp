// Start here: the client operations of the desktop program (detection of MCP
// client applications, the client queries, installing and removing the
// bridge entry in their configuration files). They sit beside the commands
// because they need both the gateway's storage and the configuration-file
// component; they return gateway::Result<T> and know nothing of envelopes.
//
//   client_files.hpp       the handles they share, ClientContext (this file)
//   client_queries.hpp     get_client_templates, get_clients
//   client_scan.hpp        scan_clients
//   connector_install.hpp  install_connector, uninstall_connector
//
// Blocking file work (the home lookup, presence tests, reading and replacing
// a file) runs on `pool`, never on the I/O thread.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/client_config/config_file.hpp"
#include "desktop/client_config/config_locks.hpp"
#include "desktop/client_config/platform.hpp"
#include "gateway/db/client_repository.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/error.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace qm::desktop::clients {

// One set for the whole program, shared by every command call; the three
// handles must be set before a client operation runs.
struct ClientFiles {
  // Home folder, running program and operating-system name.
  std::shared_ptr<const client_config::Platform> platform;
  // Serialises the edits of one configuration file (across processes too), and the scans.
  std::shared_ptr<client_config::ConfigFileLocks> locks;
  // Threads for the blocking file calls.
  std::shared_ptr<async::BlockingPool> pool;
  // How every edit of a client's file is made (tests stop it at its steps).
  client_config::EditOptions edits;
};

// What every client operation is handed: the stored clients and the event
// log (the gateway's storage) and the program's client files.
struct ClientContext {
  std::shared_ptr<gateway::ClientRepository> clients;
  std::shared_ptr<gateway::EventRepository> events;
  ClientFiles files;
};

// The folder of the data folder that holds the lock files of the client files' edits.
inline constexpr std::string_view kLockFolder = "client-file-locks";

// The program's own: the system platform, a fresh lock table whose lock
// files live in {data_dir}/client-file-locks (shared with every other process
// on that data folder), two threads.
ClientFiles default_client_files(const std::filesystem::path& data_dir);

// Configuration "The client file handles are not set up" when one is missing.
gateway::Result<void> check_client_files(const ClientFiles& files);

}  // namespace qm::desktop::clients
