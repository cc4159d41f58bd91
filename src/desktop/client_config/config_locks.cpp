#include "desktop/client_config/config_locks.hpp"

#include <utility>

namespace qm::desktop::client_config {

std::shared_ptr<async::Mutex> ConfigFileLocks::mutex_of(const std::string& config_path) {
  std::lock_guard lock(table_mutex_);
  // Locks that nobody holds or awaits any more are dropped on the way.
  std::erase_if(paths_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = paths_[config_path];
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
