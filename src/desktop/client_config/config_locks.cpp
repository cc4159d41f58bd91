#include "desktop/client_config/config_locks.hpp"

#include <filesystem>

#include <utility>

namespace qm::desktop::client_config {

namespace {

// One file reached through two texts (a symbolic link, "//", "a/../b") is one
// lock: the key is the path with links resolved as far as it exists.
std::string config_lock_key(const std::string& config_path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(config_path, error);
  if (error) return std::filesystem::path(config_path).lexically_normal().native();
  return resolved.native();
}

}  // namespace

std::shared_ptr<async::Mutex> ConfigFileLocks::mutex_of(const std::string& config_path) {
  const std::string key = config_lock_key(config_path);
  std::lock_guard lock(table_mutex_);
  // Locks that nobody holds or awaits any more are dropped on the way.
  std::erase_if(paths_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = paths_[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<async::Mutex>();
    slot = mutex;
  }
  return mutex;
}

async::Task<ConfigFileLocks::PathGuard> ConfigFileLocks::lock_path(std::string config_path) {
  auto mutex = mutex_of(config_path);
  auto guard = co_await mutex->lock();
  co_return PathGuard(std::move(mutex), std::move(guard));
}

async::Task<async::Mutex::Guard> ConfigFileLocks::lock_scans() { return scans_.lock(); }

}  // namespace qm::desktop::client_config
