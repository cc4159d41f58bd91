// The first step of an edit of a client file (config_file.hpp), internal to
// this component: where the file is, its folder opened once, and what was
// read of the file; then the looks that tell whether it is still as read.
//
// Every later step names files relative to Target::dir, never by path, so a
// folder moved meanwhile takes them along, and folder_in_place() tells that
// the path no longer leads there.
#pragma once

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "desktop/client_config/config_error.hpp"
#include "desktop/client_config/config_file.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::client_config::detail {

inline constexpr std::string_view kWriteFailed = "Failed to write config file: ";

ConfigError failure(std::string_view prefix, std::string_view detail);
ConfigError os_failure(std::string_view prefix, int error);
// Nothing at the path: "no such file" or "not a directory".
bool is_missing(int error);

// What a step that writes answers: the new text is in place, or the file
// changed under the edit, which then starts over.
enum class Outcome { kWritten, kChanged };
using WriteResult = ConfigResult<Outcome>;
// "Failed to write config file: {os error}".
inline ConfigError write_failure(int error) { return os_failure(kWriteFailed, error); }
// "Failed to write config file: the file changed while it was being edited; try again", with try_again.
ConfigError changed_failure();
// Calls the test hook of EditOptions, when there is one.
void step(const EditOptions& options, EditStep at);

// The file an edit works on: the path with every symbolic link of its last
// component followed, split into its folder and name, and the folder opened.
struct Target {
  std::string path;    // for messages only
  std::string shown;   // the path the edit was asked for, as messages show it (shown_path)
  std::string folder;  // as the path names it; "." for a bare name
  std::string name;
  UniqueFd dir;        // none while the folder is missing
  struct stat dir_status {};
};

// `path` as messages show it: the home folder as "~" (`home`: none when
// empty), bytes that are not UTF-8 as U+FFFD.
std::string shown_path(std::string_view path, std::string_view home);

// Fails with the errno of the look that failed; a missing folder is no failure.
Expected<Target, int> resolve_target(std::string path);
// Whether the target's name is a symbolic link now: one put there since
// resolve_target() followed every link of the path.
bool became_a_link(const Target& target);
// Whether something other than a regular file is at the target's name now
// (a link, a pipe, a device, a folder, ...).
bool holds_another_kind(const Target& target);
// Opens the target's folder (once it was created); 0 or errno.
int open_folder(Target& target);
// Whether the folder's path still leads to the folder opened.
bool folder_in_place(const Target& target);
// Flushes the folder's names; 0 or errno.
int sync_folder(const Target& target);

// What was read of a file in the target's folder: its bytes, and the file
// they came from (kept open, so that its attributes can be copied and its
// identity checked).
struct Snapshot {
  std::optional<std::string> bytes;  // none: nothing at the name
  UniqueFd file;
  struct stat status {};
};

// `name` in the target's folder, at most `limit` bytes of it. Fails with
// "Failed to read config file: {os error}", "... not a regular file" or
// "... the file is larger than 16 MiB".
ConfigResult<Snapshot> read_snapshot(const Target& target, std::string_view name,
                                     std::uint64_t limit = kMaxConfigFileBytes);

// Whether the file at the target's name, as `read` saw it, is still being
// written. kChanging: its inode, size, modification or change time differ
// from `read` now or at a later look (config_file.hpp: kSettleLook,
// kSettleWatch, kRecentChange), or another process had it open for writing
// (open_writers.hpp) and has closed it since, a save between its truncation
// and its write however long it was held up. kHeld: such a process still
// holds it after options.writers_bound. kStill: none of these; what was
// read is what the file holds.
enum class Settling { kStill, kChanging, kHeld };
Settling settle(const Target& target, const Snapshot& read, const EditOptions& options);

// The attribute in which the kernel keeps a file's access ACL.
inline constexpr const char* kAccessAcl = "system.posix_acl_access";

// What a file that replaces another takes from it besides the bytes: the
// owner, the mode, and the user's extended attributes and the access ACL by
// name.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> attributes;
  friend bool operator==(const Identity&, const Identity&) = default;
};
// The identity of an open file as it is now.
Expected<Identity, int> identity_of(int fd);

// Whether the file's bytes from its start are exactly `expected`, no more.
Expected<bool, int> holds_exactly(int fd, std::string_view expected);

bool same_time(const struct timespec& a, const struct timespec& b);

// The same inode with the same names, size and modification time. A name
// added meanwhile counts: a swap would leave it with the old bytes.
bool same_file(const struct stat& a, const struct stat& b);

// Whether `name` in the target's folder holds what `read` saw: nothing, or
// the same file (same_file) with the same bytes and, when given, the same
// `identity`. With `same_change_time` its change time must be the one read
// as well, which any chmod, chown, attribute, ACL or new name moves; a
// rename moves it too, so the file that a swap took out is compared without
// it. A name that became a symbolic link holds something else.
Expected<bool, int> still_as_read(const Target& target, std::string_view name, const Snapshot& read,
                                  const Identity* identity, bool same_change_time);

}  // namespace qm::desktop::client_config::detail
