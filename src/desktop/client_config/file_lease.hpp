// A lease on an open file (fcntl F_SETLEASE), internal to the client
// configuration component: while it is held, the kernel keeps other
// processes out of the file. Another process's open that conflicts with it
// (for a read lease: an open for writing, or a truncation; for a write
// lease: any open) waits until the lease is given back, or until the
// system's lease-break time (fs.lease-break-time, 45 s by default) has run
// out since it asked, and the lease shows that it was asked for.
//
// The kernel grants a read lease only while no open file description of the
// file, in any process, has it open for writing; a write lease only while
// none but the lease's own has it open at all. A lease needs the file's
// owner or CAP_LEASE, and a local file system: the leases of NFS and SMB
// follow what their server delegated, and keep out nobody on another
// computer, so none is taken there.
//
// The break is signalled with SIGURG, which a process ignores unless it asks
// for it (SIGIO, the kernel's default, would end this one); nobody waits for
// the signal: intact() asks the kernel.
#pragma once

#include "core/result.hpp"

#include <chrono>

namespace qm::desktop::client_config::detail {

enum class LeaseKind { kRead, kWrite };

// Why no lease was granted.
enum class NoLease {
  kHeld,         // another open file description conflicts with it now
  kUnavailable,  // not here: another owner's file without CAP_LEASE, no leases on this file system, NFS or SMB
};

// What a lease shows of the processes that asked for the file since it was taken.
enum class Asked {
  kNobody,
  kToRead,   // only openers for reading (a write lease)
  kToWrite,  // an opener for writing, or a truncation
};

class FileLease {
 public:
  // A lease of `kind` on `fd` (opened for reading for a read lease). With
  // kUnavailable, `error` (when given) takes the errno of the refusal.
  static Expected<FileLease, NoLease> take(int fd, LeaseKind kind, int* error = nullptr);

  FileLease(FileLease&& other) noexcept;
  FileLease& operator=(FileLease&&) = delete;
  FileLease(const FileLease&) = delete;
  ~FileLease() { release(); }

  // Who asked for the file since the lease was taken.
  Asked asked() const;
  bool intact() const { return asked() == Asked::kNobody; }
  // Whether, at `moment`, the kernel may have let a process that asked for
  // the file through although the lease was not given back: its
  // lease-break time ran out. REQUIRES: `moment` is no earlier than now.
  bool may_have_let_through(std::chrono::steady_clock::time_point moment) const;
  // Gives the lease back; a process that waited for it goes on.
  void release();

 private:
  FileLease(int fd, LeaseKind kind, std::chrono::steady_clock::time_point taken, std::chrono::milliseconds break_time);

  int fd_ = -1;  // not owned; -1 once released
  LeaseKind kind_;
  std::chrono::steady_clock::time_point taken_;
  std::chrono::milliseconds break_time_;  // zero: the kernel waits for the lease however long
};

}  // namespace qm::desktop::client_config::detail
