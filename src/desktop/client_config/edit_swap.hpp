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
// change made meanwhile (a chmod, a chown, an attribute, an ACL, a save, a
// link put there) undoes the exchange and answers kChanged, so that the
// edit is done again on top of it. No file that a process holds open for
// writing (open_writers.hpp) is swapped out for good: one held before the
// exchange is waited for with the file at its name; one that opens it during
// the exchange waits on the read lease that keeps writers off it
// (file_lease.hpp) and finds it back at its name, or, where no lease can be
// had, is found holding the file that the exchange took out, which goes
// back to its name at once; it is then waited for there, the edit starting
// over. A writer that still holds it after options.writers_bound fails the
// edit with held_open(), the file at its name. The staged file has no name
// until just before the exchange, where the file system allows. A file of
// another user, which the staged file cannot take the owner of, is refused
// before the exchange where that would keep someone who could write it from
// writing it (edit_owner.hpp).
WriteResult replace(const Target& target, const Snapshot& read, std::string_view text, const EditOptions& options);

// Creates the file with `text` (mode 0600), unless something appeared at
// the name meanwhile (kChanged). REQUIRES: the target's folder is open.
WriteResult create(const Target& target, std::string_view text, const EditOptions& options);

}  // namespace qm::desktop::client_config::detail
