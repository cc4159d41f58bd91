/*
 * Both ways to take a path's lock pass the same stages: the in-process mutex found by key, the
 * lock file opened on the pool, then a non-blocking flock on it. The mutex comes first, so one
 * task of the process at a time tries the file for a given key. lock_path waits at the mutex and
 * between flock tries, while try_lock_path gives up at either. On success all three handles move
 * into the PathGuard; on an early return the locals go in reverse order, the file before the
 * mutex.
 */
#include "desktop/client_config/config_locks.hpp"

#include "core/crypto.hpp"
#include "core/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace qm::desktop::client_config {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLockFailed = "Failed to lock config file: ";
// Pauses between tries while another process holds a lock file.
constexpr auto kFirstPause = 1ms;
// The pause doubles up to this cap: 1, 2, 4, 8, 16, then 25 ms instead of 32.
constexpr auto kLongestPause = 25ms;

// An open lock file; closing it gives its lock back.
struct LockFile {
  explicit LockFile(int fd) : fd(fd) {}
  ~LockFile() { ::close(fd); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  const int fd;
};

ConfigError lock_failure(int error) { return ConfigError{std::string(kLockFailed) + os_error_text(error)}; }

ConfigResult<std::shared_ptr<LockFile>> open_lock_file(const fs::path& folder, const fs::path& path) {
  // The plain mkdir gives the lock folder its 0700 mode; missing parents are made only on ENOENT,
  // with default permissions. EEXIST counts as success both times, since another process may
  // create the folder in between.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return unexpected(lock_failure(errno));
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return unexpected(lock_failure(ec.value()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(lock_failure(errno));
  }
  // O_CLOEXEC matters for the lock itself: a program started from here would otherwise inherit the
  // descriptor and keep the flock after this process closed its own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return unexpected(lock_failure(errno));
  return std::make_shared<LockFile>(fd);
}

// One try: true when the lock is ours now, false when another holds it.
ConfigResult<bool> try_lock(const LockFile& file) {
  for (;;) {
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return unexpected(lock_failure(errno));
  }
}

}  // namespace

std::string config_lock_key(const std::string& config_path) {
  std::error_code error;
  // Parts that do not exist yet are kept as text, so a file still to be created has a key too. On
  // an error the key comes from the text alone, with links unresolved.
  auto resolved = fs::weakly_canonical(config_path, error);
  if (error) return fs::path(config_path).lexically_normal().native();
  return resolved.native();
}

ConfigFileLocks::ConfigFileLocks(fs::path lock_folder, std::shared_ptr<async::BlockingPool> pool)
    : lock_folder_(std::move(lock_folder)), pool_(std::move(pool)) {}

fs::path ConfigFileLocks::lock_file_of(std::string_view key) const { return lock_folder_ / (sha256_hex(key) + ".lock"); }

std::shared_ptr<async::Mutex> ConfigFileLocks::mutex_of(const std::string& key) {
  std::lock_guard lock(table_mutex_);
  // Locks that nobody holds or awaits any more are dropped on the way.
  std::erase_if(paths_, [](const auto& entry) { return entry.second.expired(); });
  // A new key gets an empty weak_ptr here, and the last holder of a known one may let go just
  // after the sweep; lock() returns null in both cases, and a fresh mutex fills the slot.
  auto& slot = paths_[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<async::Mutex>();
    slot = mutex;
  }
  return mutex;
}

async::Task<ConfigResult<ConfigFileLocks::PathGuard>> ConfigFileLocks::lock_path(std::string key) {
  auto mutex = mutex_of(key);
  auto guard = co_await mutex->lock();
  // The folder and path are copied into the closure, so the pool thread reads nothing through this
  // object.
  auto open = [folder = lock_folder_, path = lock_file_of(key)] { return open_lock_file(folder, path); };
  auto file = co_await pool_->run(std::move(open));
  if (!file) co_return unexpected(std::move(file.error()));
  // A non-blocking flock never waits, so it may run here; the waiting is done on timers.
  for (auto pause = std::chrono::duration_cast<async::Clock::duration>(kFirstPause);;) {
    auto locked = try_lock(**file);
    if (!locked) co_return unexpected(std::move(locked.error()));
    if (*locked) break;
    co_await async::sleep_for(pause);
    pause = std::min<async::Clock::duration>(pause * 2, kLongestPause);
  }
  co_return PathGuard(std::move(mutex), std::move(guard), std::move(*file));
}

async::Task<ConfigResult<std::optional<ConfigFileLocks::PathGuard>>> ConfigFileLocks::try_lock_path(std::string key) {
  auto mutex = mutex_of(key);
  auto guard = mutex->try_lock();
  if (!guard) co_return std::optional<PathGuard>();
  auto open = [folder = lock_folder_, path = lock_file_of(key)] { return open_lock_file(folder, path); };
  auto file = co_await pool_->run(std::move(open));
  if (!file) co_return unexpected(std::move(file.error()));
  auto locked = try_lock(**file);
  if (!locked) co_return unexpected(std::move(locked.error()));
  // Returning here closes our descriptor and frees the mutex; the other process keeps its lock,
  // which belongs to its own open of the file.
  if (!*locked) co_return std::optional<PathGuard>();
  co_return std::optional<PathGuard>(PathGuard(std::move(mutex), std::move(*guard), std::move(*file)));
}

async::Task<async::Mutex::Guard> ConfigFileLocks::lock_scans() { return scans_.lock(); }

}  // namespace qm::desktop::client_config
