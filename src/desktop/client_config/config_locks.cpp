#include "desktop/client_config/config_locks.hpp"

#include <filesystem>

#include <utility>

namespace qm::desktop::client_config {

std::string config_lock_key(const std::string& config_path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(config_path, error);
  if (error) return std::filesystem::path(config_path).lexically_normal().native();
  return resolved.native();
}

std::shared_ptr<async::Mutex> ConfigFileLocks::mutex_of(const std::string& key) {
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

async::Task<ConfigFileLocks::PathGuard> ConfigFileLocks::lock_path(std::string key) {
  auto mutex = mutex_of(key);
  auto guard = co_await mutex->lock();
  co_return PathGuard(std::move(mutex), std::move(guard));
}

async::Task<async::Mutex::Guard> ConfigFileLocks::lock_scans() { return scans_.lock(); }

}  // namespace qm::desktop::client_config
