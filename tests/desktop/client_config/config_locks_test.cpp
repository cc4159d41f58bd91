/*
 * Checks which lock requests wait for each other and which do not. The waiting cases hold one
 * lock, try for a second through a timeout and take the timeout as proof of exclusion; then they
 * release the first lock and expect a new attempt to get through. A further case pins the error
 * text when no lock file can be made. The test bodies are coroutines driven by run(), and the lock
 * files live in a temporary folder owned by the fixture.
 */
#include "desktop/client_config/config_locks.hpp"

#include "core/crypto.hpp"
#include "support/async_test.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm::desktop::client_config {
namespace {

using namespace std::chrono_literals;
using PathGuard = ConfigFileLocks::PathGuard;

// A lock that another task (or another process) holds is not granted within `wait`.
async::Task<bool> path_granted_within(ConfigFileLocks& locks, std::string path, async::Clock::duration wait) {
  auto attempt = locks.lock_path(std::move(path));
  // False covers two outcomes: the wait ran out, so the outer value is empty, or the lock call
  // itself failed, so the inner one holds an error. The guard is a local, so it ends with this
  // coroutine and the caller learns just the answer.
  auto guard = co_await async::with_timeout(std::move(attempt), wait);
  co_return guard.has_value() && guard->has_value();
}

class ConfigFileLocksTest : public qm::test::AsyncTest {
 protected:
  // The fixture does not create this folder: taking a lock has to do so, and one test puts a plain
  // file in its place.
  std::filesystem::path lock_folder() const { return dir_.path() / "data" / "client-file-locks"; }

  qm::test::TempDir dir_;
  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>(1);
  // Built from dir_ and pool_, so it must stay declared after both: members are initialised in
  // declaration order.
  ConfigFileLocks locks_{lock_folder(), pool_};
};

TEST_F(ConfigFileLocksTest, EditsOfOnePathWaitForEachOtherAndOtherPathsDoNot) {
  run([](ConfigFileLocks& locks) -> async::Task<void> {
    auto held = co_await locks.lock_path("/home/ada/.config/Claude/claude_desktop_config.json");
    EXPECT_TRUE(held);
    // An expected refusal costs its whole wait, so it is kept short. The 10s given to an expected
    // grant is just an upper limit that a slow machine may need.
    const bool same = co_await path_granted_within(locks, "/home/ada/.config/Claude/claude_desktop_config.json", 50ms);
    EXPECT_FALSE(same);
    const bool other = co_await path_granted_within(locks, "/home/ada/.config/Other/settings.json", 10s);
    EXPECT_TRUE(other);
    // Paths are exact texts: letter case makes another path.
    const bool other_case = co_await path_granted_within(locks, "/home/ada/.config/claude/claude_desktop_config.json", 10s);
    EXPECT_TRUE(other_case);
    *held = PathGuard();
    const bool released = co_await path_granted_within(locks, "/home/ada/.config/Claude/claude_desktop_config.json", 10s);
    EXPECT_TRUE(released);
  }(locks_));
}

TEST_F(ConfigFileLocksTest, TextsThatReachOneFileShareItsLock) {
  const auto file = dir_.path() / "Claude" / "claude_desktop_config.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{}";
  std::filesystem::create_directory_symlink(dir_.path() / "Claude", dir_.path() / "linked");
  // The strings come by value, so the coroutine's frame owns them and they outlast the temporaries
  // they were made from.
  run([](ConfigFileLocks& locks, std::string folder, std::string real) -> async::Task<void> {
    auto held = co_await locks.lock_path(config_lock_key(real));
    // A link, a doubled slash and a step back through the link. lock_path compares exact texts, so
    // these exclude each other only if config_lock_key turns each into the key of the real path.
    for (const std::string& other : {folder + "/linked/claude_desktop_config.json",
                                     folder + "//Claude/claude_desktop_config.json",
                                     folder + "/linked/../Claude/claude_desktop_config.json"}) {
      const bool granted = co_await path_granted_within(locks, config_lock_key(other), 50ms);
      EXPECT_FALSE(granted) << other;
    }
    *held = PathGuard();
    const bool released =
        co_await path_granted_within(locks, config_lock_key(folder + "/linked/claude_desktop_config.json"), 10s);
    EXPECT_TRUE(released);
  }(locks_, dir_.path().string(), file.string()));
}

// Two lock tables on one lock folder stand for two processes: the lock file's
// flock keeps them apart as it keeps processes apart (each table opens the
// file anew, and flocks of two open files exclude each other).
TEST_F(ConfigFileLocksTest, TablesOnOneLockFolderWaitForEachOther) {
  ConfigFileLocks other_process(lock_folder(), pool_);
  const std::string path = "/home/ada/.config/Claude/claude_desktop_config.json";
  run([](ConfigFileLocks& locks, ConfigFileLocks& other, std::string path) -> async::Task<void> {
    auto held = co_await locks.lock_path(path);
    EXPECT_TRUE(held);
    const bool same = co_await path_granted_within(other, path, 100ms);
    EXPECT_FALSE(same);
    const bool another_file = co_await path_granted_within(other, path + ".other", 10s);
    EXPECT_TRUE(another_file);

    // An edit still running on a pool keeps the other process out after the
    // guard is gone.
    auto hold = held->hold_across_processes();
    *held = PathGuard();
    // The guard has been replaced by now; what still blocks the other table is the hold, which had
    // to be taken from the guard before that.
    const bool while_held = co_await path_granted_within(other, path, 100ms);
    EXPECT_FALSE(while_held);
    hold.reset();
    const bool released = co_await path_granted_within(other, path, 10s);
    EXPECT_TRUE(released);
  }(locks_, other_process, path));

  // The hash turns a path with slashes into a single file name, and the file is still there after
  // the locks are released.
  const auto lock_file = lock_folder() / (sha256_hex(path) + ".lock");
  EXPECT_EQ(locks_.lock_file_of(path), lock_file);
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
  struct stat status {};
  ASSERT_EQ(::stat(lock_folder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(ConfigFileLocksTest, ALockFileThatCannotBeMadeFailsTheLock) {
  std::filesystem::create_directories(dir_.path() / "data");
  std::ofstream(lock_folder()) << "a file where the folder should be";
  run([](ConfigFileLocks& locks) -> async::Task<void> {
    auto held = co_await locks.lock_path("/home/ada/settings.json");
    EXPECT_FALSE(held);
    // An expected value that holds a guard has no error to read.
    if (held) co_return;
    EXPECT_EQ(held.error().message, "Failed to lock config file: Not a directory (os error 20)");
  }(locks_));
}

TEST_F(ConfigFileLocksTest, ScansWaitForEachOther) {
  run([](ConfigFileLocks& locks) -> async::Task<void> {
    auto held = co_await locks.lock_scans();
    auto second = locks.lock_scans();
    const auto waited = co_await async::with_timeout(std::move(second), 50ms);
    EXPECT_FALSE(waited.has_value());
    held.unlock();
    // The second request was abandoned while waiting. This grant shows that it left the queue
    // without keeping the lock for itself.
    auto third = locks.lock_scans();
    const auto granted = co_await async::with_timeout(std::move(third), qm::test::kDeadline);
    EXPECT_TRUE(granted.has_value());
  }(locks_));
}

}  // namespace
}  // namespace qm::desktop::client_config
