// Which processes hold a file open: what an edit waits on before it lets go
// of the file that its swap took out (config_file.hpp), and what it names
// when it gives up. A program that opened the file before the swap writes
// into that file, not into the one at the name; until it closes it, the
// edit is not done.
//
// Two ways to know, tried in this order:
// - A read lease (file_lease.hpp), taken and given back at once: granted
//   only while no open file description of the file, in any process of any
//   user or namespace, has it open for writing, a writable shared mapping
//   that outlived its descriptor included.
// - Where no lease can be had: the open descriptors listed under /proc,
//   whose "flags" in fdinfo tell the access mode. It sees only the processes
//   this one may look into (its own user's, unless a process of theirs made
//   itself undumpable, as ssh-agent does; every process for root), and not a
//   mapping whose descriptor was closed.
// Beyond both (a writer on another computer of a network file system, a
// process hidden from /proc) nothing can be known: kUnknown.
#pragma once

#include "desktop/client_config/config_error.hpp"
#include "desktop/client_config/config_file.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::client_config::detail {

enum class Writers {
  kNone,     // no process holds it open for writing
  kSome,     // one does, this process included
  kUnknown,  // neither way can tell here
};

// `file`: the file, opened read-only by the caller; `name`: its name in its
// folder, as the open descriptors under /proc show it. Without `leases`,
// only the look through /proc.
Writers open_writers(int file, std::string_view name, bool leases = true);

// How a wait for the writers of a file ended: there were none, they all
// closed it, or one still held it after options.writers_bound.
enum class Wait { kNone, kLeft, kHeld };
// Looks every kWriterPoll (EditStep::kWaiting before each pause).
Wait wait_for_writers(int file, std::string_view name, const EditOptions& options);
// The pause between two looks.
inline constexpr std::chrono::milliseconds kWriterPoll{10};

// A process that /proc shows holding the file open.
struct Holder {
  pid_t pid = 0;
  std::string program;  // its command name (/proc/{pid}/comm), as the program set it: any bytes
  bool writing = false;
};
// The processes other than this one that hold the file (whose status is
// `file`, named `name` in its folder) open, for writing only with
// `writing`; at most a few.
std::vector<Holder> holders(const struct stat& file, std::string_view name, bool writing);

// What a held file asks of the user, the file as `shown` and the programs
// that hold it named where /proc shows them, each name quoted as
// debug_quote() writes it: "another program ("code", PID 4242) has
// ~/.config/Code/User/mcp.json open for writing; close it and try again".
// `file`: the file's status; with `writing`, only its writers count.
std::string held_sentence(const struct stat& file, std::string_view name, std::string_view shown, bool writing = true);
// "Failed to write config file: " and held_sentence(), with try_again.
ConfigError held_open(const struct stat& file, std::string_view name, std::string_view shown, bool writing = true);

}  // namespace qm::desktop::client_config::detail
