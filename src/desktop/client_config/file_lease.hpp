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
  kUnavailable,  // not here: another owner's file without CAP_LEASE, no leases on this file system, NFS, SMB, FUSE
};

// What a lease does for the file now.
enum class Held {
  kAlone,        // nobody asked for the file since it was taken
  kReaderWaits,  // a write lease: only openers for reading asked (they wait, or its break time let them through);
                 // writers are still kept out
  kWriterWaits,  // an opener for writing (or a truncation) asked, and still waits
  kTakenBack,    // the kernel took the lease back once its break time ran out, or may do so any moment: whoever
                 // asked may be through, and nobody is kept out any more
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

  // Asked before each step that relies on the lease (each write of a file
  // under it). What it tells holds for the next system call: a lease that a
  // process asked for is told taken back once the kernel may take it back
  // within a few clock ticks.
  Held held() const;
  bool intact() const { return held() == Held::kAlone; }
  // Gives the lease back; a process that waited for it goes on.
  void release();

 private:
  FileLease(int fd, LeaseKind kind, std::chrono::steady_clock::time_point taken, std::chrono::milliseconds break_time);
  // Whether the kernel may take the lease back by now: its break time, less
  // a margin, has passed since it was taken (a process that asked did so
  // later).
  bool may_be_taken_back() const;
  // Whether /proc shows the lease still on the file; true where it cannot be read.
  bool still_listed() const;

  int fd_ = -1;  // not owned; -1 once released
  LeaseKind kind_;
  std::chrono::steady_clock::time_point taken_;
  std::chrono::milliseconds break_time_;  // zero: the kernel waits for the lease however long
};

}  // namespace qm::desktop::client_config::detail
