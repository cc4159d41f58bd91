// Who can write a client file once an edit replaced it (edit_swap.hpp),
// internal to this component. The file that takes the old one's place is a
// new file, made by the editing user: it takes the old one's owner only
// where the process may give a file away (root, or the owner itself), and
// its group where the user may set it (a member of that group). A user who
// edits another member's group-writable file thus leaves a file of their
// own, with the old group and mode; where that would keep someone who
// could write the old file from writing the new one (its owner outside that
// group, the group's members where the group cannot be kept), the edit is
// refused instead, before anything is swapped.
//
// Who can write is judged as the kernel does for a process of that user
// without privileges: the owner's bits, the POSIX ACL's entries for the user
// and its groups (under the ACL's mask), the group's bits, the others'
// bits. A user's groups are those the user database gives it.
#pragma once

#include "desktop/client_config/edit_snapshot.hpp"

#include <sys/stat.h>

namespace qm::desktop::client_config::detail {

// Whether everyone who could write the file as `before` describes it can
// write one of `before`'s mode and ACL owned by `now`'s owner and group:
// the old owner, the new owner, and the members of either group. Fails
// with "Failed to write config file: {file} belongs to bob:devs, and the
// file that replaces it would be alice:devs, which bob could no longer
// write; edit it as bob or as root".
ConfigResult<void> writers_keep_access(const Target& target, const Identity& before, const struct stat& now);

}  // namespace qm::desktop::client_config::detail
