// The edit of a hard-linked client file (config_file.hpp), internal to this
// component: rewritten in place behind a flushed copy of its old bytes and
// its new text, and, at the next edit, the restore from a copy that an edit
// which died left, with the other names of ours that it left removed.
//
// A copy ".{file}.qm-copy-{inode}-{old size}-{hash}" holds the old bytes
// followed by the new text ({hash}: the start of the new text's SHA-256).
// Its old bytes go back over the file only where the file is what our own
// write, cut short, can leave (left_by_cut_short_write); anything else is a
// save of someone else since, and stays.
#pragma once

#include "desktop/client_config/edit_snapshot.hpp"

#include <string_view>

namespace qm::desktop::client_config::detail {

// Rewrites the file that `read` saw in place with `text` (write_kept_out),
// the copy beside it while the file is written. kChanged when the file
// changed before the write, a writer came during it, or the folder left the
// path. Closes read.file.
WriteResult rewrite_in_place(const Target& target, Snapshot& read, std::string_view text, const EditOptions& options);

// What edits of this file that died left beside it: each copy settled
// (restored from where restore_over() says so, then removed), temporaries
// removed (one the folder does not let us remove stays: the edit then fails
// on that folder).
ConfigResult<void> clear_leftovers(const Target& target, const EditOptions& options);

// Whether `file` may be what a write of `new_text` over `old` in place left
// when it was cut short: its size between the two, and in each sector the
// new text up to some point and the old bytes after it (a kill leaves one
// such point for the whole file; a power cut may leave the disk's sectors
// each at its own).
bool left_by_cut_short_write(std::string_view file, std::string_view old, std::string_view new_text);

}  // namespace qm::desktop::client_config::detail
