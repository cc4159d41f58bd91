// Reading and rewriting a client's configuration file. Blocking calls: run
// them on a BlockingPool, never on an I/O thread, and hold the path's lock of
// ConfigFileLocks (in-process and across processes) around an edit.
//
// Nothing at the path means "no such file" or "not a directory" (ENOENT,
// ENOTDIR), a dangling link included. Any other failure to look at the path
// is an error, and nothing is touched. A path that is, or links to, something
// other than a regular file (a folder, a pipe, a device) is refused. A file
// larger than kMaxConfigFileBytes is not read, and an edit whose new text
// would be larger is refused before anything is written: what an edit wrote
// always reads again (so an uninstall can take back what an install wrote,
// its text being the install's less the entry).
//
// An edit reads the file, hands its bytes to the caller's edit, and writes
// the text that comes back so that the target always holds exactly the old or
// the new bytes, whenever the process dies. Every step works relative to the
// file's folder, opened once when the edit starts, so a folder moved or
// replaced meanwhile takes whatever the edit made in it along, and the edit
// removes it there; a folder that no longer sits at the path when the new
// text would be put in place sends the edit back to start over at the path.
// - A file with one name is replaced. The new text goes into a file of the
//   target's folder that has no name until just before the swap (O_TMPFILE,
//   given a name by linkat; a named temporary, made once any wait for
//   writers is over, where the file system has none), which takes the
//   target's owner (where the process may set it), group (where the user is
//   a member of it), mode, user extended attributes and POSIX ACL, is
//   flushed, and is swapped with the target in one rename. Another user's
//   file, which cannot keep its owner, is refused before the swap where
//   someone who could write it could not write the new one
//   (edit_owner.hpp). A new file gets 0600.
// - A file with more than one hard link keeps its inode, so that every name
//   sees the edit (edit_in_place.hpp): a complete copy of the old bytes,
//   followed by the new text, is written and flushed beside it (named only
//   once every other program is kept out of the file), the file is then
//   rewritten in place and flushed, and the copy is removed. A crash leaves
//   the file whole or the copy to restore from. Where no lease can keep
//   other programs out of it meanwhile, such a file is not written.
// What an edit leaves beside the file while it runs carries our prefix
// (kArtefactTag after the file's name); the next edit of that file removes
// such names from an edit that died, and so does clear_edit_leftovers(),
// which the program runs on its clients' files when it starts. A copy's old bytes are written back
// first, but only over what our own write that was cut short can have left:
// the new text up to some point followed by the old bytes from there on
// (sector by sector, as a disk that lost power may hold it), or the new
// text up to some point past the old bytes' end. Anything else (a save in
// JSON with comments, with a byte-order mark, an empty file, ...) was saved
// by someone else since: it stays, and the copy goes.
//
// No lost update: just before the swap (or the in-place write) the file must
// still be the one that was read (same inode, number of names, size,
// modification and change time, bytes, and owner, mode, attributes and ACL,
// which the new file took from it). No file that another process holds
// open for writing (open_writers.hpp says how that is known) is swapped out
// for good: such a writer is waited for, up to EditOptions::writers_bound,
// with the file at its name, and the edit then starts over on what it
// saved. From the last check to the end of the swap a read lease
// (file_lease.hpp) keeps writers off the file: one that opens it meanwhile
// waits, and the file goes back to its name before it is let through. Where
// no lease can be had, the file taken out is looked at for writers after
// the swap instead (one that opened it just before goes back to its name at
// once) and checked again (all but its change time, which the rename
// moved). When the file changed, its content or only its identity (a
// chmod, chown, setfattr or setfacl, a hard link made to it, a save written
// through a descriptor opened before the swap, a link or another kind of
// file put in its place), the swap is undone, and the file is read and
// edited again, up to kEditRedos times, so that the change is kept. When a
// writer still holds the file at the bound, the edit fails, the file at its
// name, so that whatever that program writes lands there; the failure names
// the program where /proc shows it, and the file as EditOptions::home
// shows it. A reading that the edit cannot use while the file is still
// changing (another program between the truncation and the write of its
// save, which it holds the file open for, or whose times still move) is
// read again once that save is done, up to kUnsettledReads times; only a
// reading of a file that holds still is the edit's failure. A file still
// changing after that fails the edit as a change under it does, and one
// that a writer still holds after writers_bound as a held one does, with
// the reading's failure before it.
// A symbolic link is followed to its final target, which is edited; the
// link stays. A file that the process may not write, or one whose folder is
// read-only, is refused before anything is written.
//
// Error texts name the operating system's fault, never the file's content.
#pragma once

#include "core/json/value.hpp"
#include "desktop/client_config/config_error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::client_config {

// A larger file is refused unread: "Failed to read config file: the file is
// larger than 16 MiB"; a larger new text unwritten: "Failed to write config
// file: the result would be larger than 16 MiB".
inline constexpr std::uint64_t kMaxConfigFileBytes = std::uint64_t{16} << 20;
// Times an edit starts again after the file changed under it.
inline constexpr int kEditRedos = 3;
// Times a file is read again when the edit could not use what was read and
// the file was still changing: another process held it open for writing
// and closed it within writers_bound, or its size, modification or change
// time moved between the reading and a look kSettleLook later, or, for a
// file changed less than kRecentChange before, at any look kSettleLook
// apart within kSettleWatch (a program that reopens the file for each write
// of its save).
inline constexpr int kUnsettledReads = 10;
inline constexpr std::chrono::milliseconds kSettleLook{5};
inline constexpr std::chrono::milliseconds kSettleWatch{250};
inline constexpr std::chrono::milliseconds kRecentChange{2000};
// How long an edit waits for another program to close the file it holds
// open (for writing; a hard-linked file, which needs it to itself, at all).
inline constexpr std::chrono::milliseconds kWritersBound{2000};
// Our names beside a file "settings.json": ".settings.json.qm-edit-XXXXXX"
// (a temporary) and ".settings.json.qm-copy-{inode}-{old size}-{hash}" (the
// copy of a hard-linked file's old bytes and the new text; {hash} is the
// start of the new text's SHA-256).
inline constexpr std::string_view kArtefactTag = ".qm-";

// The new text for the file's bytes (nullopt: nothing at the path), or
// nullopt to leave the file as it is, or the failure that ends the edit.
using ConfigEdit = std::function<ConfigResult<std::optional<std::string>>(const std::optional<std::string>& bytes)>;

// The moments of an edit at which EditOptions::on_step is called.
enum class EditStep {
  kChecking,    // the new text is staged, without a name; next: the check that the file is as read
  kWaiting,     // a process holds the file open (for writing), at its name; next: a pause, another look
  kReplacing,   // the check passed, no writer holds the file; next: other programs kept out, the swap or the
                // in-place write
  kSwapping,    // a file of one name: writers are kept off it where a lease can be had, and it is as read; next: the
                // staged file named and swapped in
  kNamed,       // the staged file has a temporary name beside the file; next: the swap
  kSwapped,     // the new file is at the name; where writers could be kept off, the file taken out is gone; else
                // next: the look for writers of it
  kWriting,     // a hard-linked file: every other program kept out, the copy beside it; next: the write in place
  kTruncating,  // the new text is written over the old bytes; next: the truncation to its end
};

// Settings of the edits, handed in where the editing is set up.
struct EditOptions {
  // False: a named temporary even where the file system has unnamed ones.
  bool unnamed_temporaries = true;
  // How long a program that holds the file open is waited for.
  std::chrono::milliseconds writers_bound = kWritersBound;
  // False: writers are looked for under /proc even where a lease would tell,
  // and none is kept off the file (a hard-linked file is then refused).
  bool leases = true;
  // The user's home folder: messages show a path in it as "~/...".
  std::string home;
  // Called at each EditStep (tests change the file there).
  std::function<void(EditStep)> on_step;
};

// Runs one edit as above. Fails with "Failed to read config file: {os error}"
// (or "... not a regular file", "... the file is larger than 16 MiB"), the
// edit's own failure, "Failed to create directory: {os error}", or "Failed to
// write config file: {os error}" (or "... the result would be larger than 16
// MiB", "... cannot write beside {file}: the folder is read-only", "...
// {file} has other names (hard links) and is rewritten in place, but
// {why no lease can be had}", "... {file} belongs to bob:devs, and the file
// that replaces it would be alice:devs, which bob could no longer write;
// edit it as bob or as root"). Two failures leave the file as another
// program has it and carry try_again: "Failed to write config file: the
// file changed while it was being edited; try again" and "Failed to write
// config file: another program ("code", PID 4242) has ~/.config/Code/User/
// mcp.json open for writing; close it and try again" (the edit's own
// failure before the second part, when the reading could not be used).
ConfigResult<void> edit_config_file(const std::string& config_path, const ConfigEdit& edit,
                                    const EditOptions& options = {});

// What edits of the file that died left beside it, cleared as an edit
// clears it first: a copy's old bytes written back where the cut write
// calls for it, then every name of ours beside the file removed. Nothing at
// the path, or no folder, is no failure. Fails as an edit's write does.
// REQUIRES: the path's lock is held, as around an edit.
ConfigResult<void> clear_edit_leftovers(const std::string& config_path, const EditOptions& options = {});

// The file's bytes, or nullopt when nothing is at the path; fails as an edit's read does.
ConfigResult<std::optional<std::string>> read_config_bytes(const std::string& config_path);

// The file's tree (parse_client_config); an empty object when nothing is at the path.
ConfigResult<json::Value> read_client_config(const std::string& config_path);

// An edit that writes the tree in the pretty form (json::to_pretty).
ConfigResult<void> write_client_config(const std::string& config_path, const json::Value& config);

}  // namespace qm::desktop::client_config
