// The third step of an edit of a client file (config_file.hpp), internal to
// this component: the staged new text put in place of a file of one name, or
// as a file that did not exist; and, when the file changed under the edit,
// the swap undone so that the change stays at the name.
#pragma once

#include "desktop/client_config/edit_snapshot.hpp"

#include <string_view>

namespace qm::desktop::client_config::detail {

// Puts `text` in place of the file of one name that `read` saw, by one
// exchange of names. The new file takes the old one's identity, and both
// checks (before the exchange, and on the file it took out) compare it: a
// change made meanwhile (a chmod, a chown, an attribute, an ACL, a save)
// undoes the exchange and answers kChanged, so that the edit is done again
// on top of it. No file that a process holds open for writing
// (open_writers.hpp) is swapped out for good: one held before the exchange
// is waited for with the file at its name; one found holding the file that
// the exchange took out gets it back at its name at once, and is waited
// for there, the edit then starting over. A writer that still holds it
// after options.writers_bound fails the edit with "another program has the
// file open for writing; try again", the file at its name.
WriteResult replace(const Target& target, const Snapshot& read, std::string_view text, const EditOptions& options);

// Creates the file with `text` (mode 0600), unless something appeared at
// the name meanwhile (kChanged). REQUIRES: the target's folder is open.
WriteResult create(const Target& target, std::string_view text, const EditOptions& options);

}  // namespace qm::desktop::client_config::detail
