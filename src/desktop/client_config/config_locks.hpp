// Serialises, inside the process, the edits of each configuration file and
// the client scans: two installs of one file at once would otherwise both
// read the old text and one edit would be lost, and two scans at once could
// each leave out a client that the other inserted.
//
// One object for the whole program, owned by whoever builds the commands'
// state, and shared by every command call. Thread-safe. Waiters of one lock
// are served in arrival order (async::Mutex). A path's lock exists while some
// task holds or awaits it; a later lookup forgets it, so the table does not
// grow with every path ever edited.
#pragma once

#include "core/async/mutex.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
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
      guard_ = std::move(other.guard_);
      mutex_ = std::move(other.mutex_);
      return *this;
    }
    ~PathGuard() = default;  // guard_ goes before mutex_
    void unlock() { guard_.unlock(); }
    explicit operator bool() const { return static_cast<bool>(guard_); }

   private:
    friend class ConfigFileLocks;
    PathGuard(std::shared_ptr<async::Mutex> mutex, async::Mutex::Guard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
    std::shared_ptr<async::Mutex> mutex_;  // declared first: outlives guard_
    async::Mutex::Guard guard_;
  };

  ConfigFileLocks() = default;
  ConfigFileLocks(const ConfigFileLocks&) = delete;
  ConfigFileLocks& operator=(const ConfigFileLocks&) = delete;

  // The lock of one client file, under `key`: config_lock_key() of the path
  // stored in the client's record. The guard keeps that lock alive by itself.
  async::Task<PathGuard> lock_path(std::string key);
  // The lock every scan holds from its first storage call to its reply.
  // REQUIRES: this object outlives the guard.
  async::Task<async::Mutex::Guard> lock_scans();

 private:
  std::shared_ptr<async::Mutex> mutex_of(const std::string& key);

  async::Mutex scans_;
  std::mutex table_mutex_;  // held for a lookup only, never across a wait
  // Guarded by table_mutex_.
  std::map<std::string, std::weak_ptr<async::Mutex>, std::less<>> paths_;
};

}  // namespace qm::desktop::client_config
