// The two edits of a client's configuration file that the connector commands
// make. Blocking (see config_file.hpp for how a file is read and replaced):
// run them on a BlockingPool while holding ConfigFileLocks::lock_path() of the
// client's `config_path`. Every failure leaves the file as it was.
#pragma once

#include "desktop/client_config/config_error.hpp"
#include "desktop/client_config/config_file.hpp"
#include "desktop/client_config/platform.hpp"

#include <string>
#include <string_view>

namespace qm::desktop::client_config {

// Locates the bridge (resolve_connector_path), reads the file (nothing there
// reads as an empty object, and the file and its missing folders are then
// created), sets the bridge entry for `client_id` (upsert_connector_entry) and
// writes the tree back in the pretty form; a file that already holds exactly
// that text is left alone. Fails with the error of the first step that fails.
ConfigResult<void> install_client_connector(const Platform& platform, std::string_view client_id,
                                            const std::string& config_path, const EditOptions& options = {});

// Removes the bridge entry. Succeeds without writing when nothing is at the
// path, when the file holds no entry, or when its root or `mcpServers` is not
// an object; only a removal rewrites the file. A file that cannot be read or
// parsed fails with that error.
ConfigResult<void> uninstall_client_connector(const std::string& config_path, const EditOptions& options = {});

}  // namespace qm::desktop::client_config
