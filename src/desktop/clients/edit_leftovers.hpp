// What edits of the clients' files that died (a kill, a crash) left beside
// them, cleared when the program starts: an edit killed in the instant
// between the naming of its new text and the swap, or just after the swap,
// leaves a name of ours holding the file's text, API keys included. The
// next edit of that file clears it too; this does not wait for one.
#pragma once

#include "core/async/runtime.hpp"
#include "desktop/clients/client_files.hpp"

namespace qm::desktop::clients {

// For each stored client's file, under its path's lock
// (client_config::clear_edit_leftovers, on the file pool): a file whose lock
// another edit holds is left to that edit, which clears it first. The
// failures are logged (target "system:api") and the others go on; nothing is
// answered, no status set, no event recorded. Cancelled by the host's
// shutdown between two files.
async::Task<void> clear_edit_leftovers(ClientContext context);

}  // namespace qm::desktop::clients
