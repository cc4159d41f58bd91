// Detection of the MCP client applications installed for the current user.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/clients/client_files.hpp"

#include <vector>

namespace qm::desktop::clients {

// For every client template of this operating system, in the storage's
// order: its path with "{home}" replaced by the home folder's text (bytes
// that are not UTF-8 as U+FFFD); when something is there under that text
// (stat, links followed, a folder counts):
// - a client recorded at that exact path whose template key is the
//   template's is left as it is, whatever its name (the user may have
//   renamed it);
// - one with another or no template key takes the template's name and key
//   (set_client_name_and_template);
// - otherwise a new client is inserted: a fresh UUID v4, the template's name
//   and key, "Detected", created and updated now.
// The reply is every stored client (those whose file is gone included) with
// these changes, followed by the new ones. A failed rename or insert is
// logged and leaves that client as read (or out); the scan goes on.
// Fails before writing anything with Configuration "Failed to get client
// templates for scanning: {display}", Configuration "Failed to get home
// directory", or the storage's own error when the clients cannot be listed.
// Scans are serialised (ClientFiles::locks), so two at once cannot both find
// one path new.
async::Task<gateway::Result<std::vector<gateway::ClientRecord>>> scan_clients(ClientContext context);

}  // namespace qm::desktop::clients
