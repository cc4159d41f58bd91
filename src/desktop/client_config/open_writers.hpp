// Whether some process holds a file open for writing: what an edit waits on
// before it lets go of the file that its swap took out (config_file.hpp).
// A program that opened the file before the swap writes into that file, not
// into the one at the name; until it closes it, the edit is not done.
//
// Two ways to know, tried in this order:
// - A read lease (fcntl F_SETLEASE with F_RDLCK), taken and given back at
//   once: the kernel grants it only while no open file description of the
//   file, in any process of any user or namespace, has it open for writing,
//   a writable shared mapping that outlived its descriptor included. It needs
//   the file's owner or CAP_LEASE, and a local file system: NFS and SMB
//   grant leases by what their server delegated, so a refusal there says
//   nothing about writers.
// - Where no lease can be had: the open descriptors listed under /proc, whose
//   "flags" in fdinfo tell the access mode. It sees only the processes this
//   one may look into (its own user's; every process for root), and not a
//   mapping whose descriptor was closed.
// Beyond both (a writer on another computer of a network file system, a
// process hidden from /proc) nothing can be known: kUnknown.
#pragma once

#include "desktop/client_config/config_error.hpp"
#include "desktop/client_config/config_file.hpp"

#include <string_view>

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
// Looks every few milliseconds (EditStep::kWaiting before each pause).
Wait wait_for_writers(int file, std::string_view name, const EditOptions& options);
// "Failed to write config file: another program has the file open for
// writing; try again", with try_again.
ConfigError held_open();

}  // namespace qm::desktop::client_config::detail
