// Serialises the edits of each configuration file, inside the process and
// across processes (the desktop program and qm_command on one data folder),
// and the client scans inside the process: two installs of one file at once
// would otherwise both read the old text and one edit would be lost, the
// stored status could tell another story than the file, and two scans at
// once could each leave out a client that the other inserted.
//
// One object for the whole program, owned by whoever builds the commands'
// state, and shared by every command call. Thread-safe. Waiters of one lock
// in the process are served in arrival order (async::Mutex). A path's
// in-process lock exists while some task holds or awaits it; a later lookup
// forgets it, so the table does not grow with every path ever edited.
//
// Across processes, a path's lock is an advisory lock (flock) on a lock file
// of ours, {lock folder}/{SHA-256 of the key, hexadecimal}.lock, taken after
// the in-process lock and given back with it. Lock files stay (removing one
// would let two processes hold "the" lock on two files); there is one per
// file ever edited.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "desktop/client_config/config_error.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::desktop::client_config {

// The key of a client file's lock: the path with links resolved as far as it
// exists, so that texts reaching one file (a symbolic link, "//", "a/../b")
// share one lock. It reads the file system: call it where file work runs.
std::string config_lock_key(const std::string& config_path);

class ConfigFileLocks {
 public:
  // Holds one path's lock; releases it when it goes.
  class PathGuard {
   public:
    PathGuard() = default;
    PathGuard(PathGuard&&) noexcept = default;
    // Releases the lock it holds before it lets go of that lock's mutex.
    PathGuard& operator=(PathGuard&& other) noexcept {
      file_ = std::move(other.file_);
      guard_ = std::move(other.guard_);
      mutex_ = std::move(other.mutex_);
      return *this;
    }
    ~PathGuard() = default;  // file_, then guard_, then mutex_
    explicit operator bool() const { return static_cast<bool>(guard_); }

    // Keeps other processes out for as long as the handle lives, also past
    // this guard: an edit that runs on a pool holds one, so that a command
    // cancelled while it waits does not let another process in mid-edit.
    std::shared_ptr<const void> hold_across_processes() const { return file_; }

   private:
    friend class ConfigFileLocks;
    PathGuard(std::shared_ptr<async::Mutex> mutex, async::Mutex::Guard guard, std::shared_ptr<const void> file)
        : mutex_(std::move(mutex)), guard_(std::move(guard)), file_(std::move(file)) {}
    std::shared_ptr<async::Mutex> mutex_;  // declared first: outlives guard_
    async::Mutex::Guard guard_;
    std::shared_ptr<const void> file_;  // the locked lock file
  };

  // `lock_folder` holds the lock files (created, mode 0700, at the first
  // lock); `pool` runs the blocking calls that open them.
  ConfigFileLocks(std::filesystem::path lock_folder, std::shared_ptr<async::BlockingPool> pool);
  ConfigFileLocks(const ConfigFileLocks&) = delete;
  ConfigFileLocks& operator=(const ConfigFileLocks&) = delete;

  // The lock of one client file, under `key`: config_lock_key() of the path
  // stored in the client's record. While another process holds the lock
  // file, the task waits on timers (a few milliseconds between tries), not
  // on a thread. Fails with "Failed to lock config file: {os error}" when the
  // lock file cannot be made or locked. The guard keeps the lock alive by itself.
  async::Task<ConfigResult<PathGuard>> lock_path(std::string key);
  // The same lock when nobody holds it now, in this process or another;
  // nullopt at once otherwise.
  async::Task<ConfigResult<std::optional<PathGuard>>> try_lock_path(std::string key);
  // The lock every scan holds from its first storage call to its reply.
  // REQUIRES: this object outlives the guard.
  async::Task<async::Mutex::Guard> lock_scans();

  // Where the lock file of `key` lives.
  std::filesystem::path lock_file_of(std::string_view key) const;

 private:
  std::shared_ptr<async::Mutex> mutex_of(const std::string& key);

  // Constant after construction.
  const std::filesystem::path lock_folder_;
  const std::shared_ptr<async::BlockingPool> pool_;

  async::Mutex scans_;
  std::mutex table_mutex_;  // held for a lookup only, never across a wait
  // Guarded by table_mutex_.
  std::map<std::string, std::weak_ptr<async::Mutex>, std::less<>> paths_;
};

}  // namespace qm::desktop::client_config
