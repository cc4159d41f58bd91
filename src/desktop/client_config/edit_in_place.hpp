// The in-place write of a client file (config_file.hpp), internal to this
// component: the file keeps its inode, and every other program is kept out
// of it for the whole of the write and the truncation by a write lease
// (file_lease.hpp), so that no save of theirs can land in the middle of
// ours, be cut by our truncation or be followed by bytes of ours.
//
// - First the processes that hold the file open are waited for, readers
//   too (a write lease needs the file to itself), up to
//   EditOptions::writers_bound; one that still holds it then fails the
//   write with held_open(), naming it.
// - Under the lease the file must still be as read; it is then written in
//   pieces, truncated and flushed, and before each piece and before the
//   truncation the lease is asked whether it still keeps others out.
// - A process that opens the file meanwhile waits. A reader then reads the
//   new text. A writer (or a truncation) finds the file as it was: the old
//   bytes go back where the text went before it is let through, and the
//   edit starts over on its save; it waits for one piece at most before the
//   edit sees it. Once the kernel took the lease back (the edit held up for
//   longer than the system's lease-break time since a process asked),
//   nothing more is written, the old bytes neither, and the write fails to
//   try again: whatever that process wrote stays as it wrote it. Between a
//   look at the lease and the write after it lies one system call.
// - Where no lease can be had at all (a file of another owner, without
//   CAP_LEASE; a file system without leases; NFS, SMB, FUSE), nothing is
//   written and the write fails: no file is written in place under another
//   program's feet.
#pragma once

#include "desktop/client_config/edit_snapshot.hpp"

#include <functional>
#include <string_view>

namespace qm::desktop::client_config::detail {

// Writes `text` over the file at the target's name in place, which must be
// the file `read` saw, with its bytes. Closes read.file (this process's own
// descriptor would keep the lease off). `before_writing` runs once others
// are kept out and the file is found as read; a failure of it ends the
// write with nothing written. kChanged: the file was not as read, or a
// writer came; the edit starts over.
WriteResult write_kept_out(const Target& target, Snapshot& read, std::string_view text, const EditOptions& options,
                           const std::function<ConfigResult<void>()>& before_writing);

}  // namespace qm::desktop::client_config::detail
