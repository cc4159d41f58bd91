#include "desktop/client_config/config_locks.hpp"

#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm::desktop::client_config {
namespace {

using namespace std::chrono_literals;

// A lock that another task holds is not granted within `wait`.
async::Task<bool> path_granted_within(ConfigFileLocks& locks, std::string path, async::Clock::duration wait) {
  auto attempt = locks.lock_path(std::move(path));
  auto guard = co_await async::with_timeout(std::move(attempt), wait);
  co_return guard.has_value();
}

class ConfigFileLocksTest : public test::AsyncTest {
 protected:
  ConfigFileLocks locks_;
};

TEST_F(ConfigFileLocksTest, EditsOfOnePathWaitForEachOtherAndOtherPathsDoNot) {
  run([](ConfigFileLocks& locks) -> async::Task<void> {
    auto held = co_await locks.lock_path("/home/ada/.config/Claude/claude_desktop_config.json");
    const bool same = co_await path_granted_within(locks, "/home/ada/.config/Claude/claude_desktop_config.json", 50ms);
    EXPECT_FALSE(same);
    const bool other = co_await path_granted_within(locks, "/home/ada/.config/Other/settings.json", 10s);
    EXPECT_TRUE(other);
    // Paths are exact texts: letter case makes another path.
    const bool other_case = co_await path_granted_within(locks, "/home/ada/.config/claude/claude_desktop_config.json", 10s);
    EXPECT_TRUE(other_case);
    held = {};
    const bool released = co_await path_granted_within(locks, "/home/ada/.config/Claude/claude_desktop_config.json", 10s);
    EXPECT_TRUE(released);
  }(locks_));
}

TEST_F(ConfigFileLocksTest, TextsThatReachOneFileShareItsLock) {
  qm::test::TempDir dir;
  const auto file = dir.path() / "Claude" / "claude_desktop_config.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{}";
  std::filesystem::create_directory_symlink(dir.path() / "Claude", dir.path() / "linked");
  run([](ConfigFileLocks& locks, std::string folder, std::string real) -> async::Task<void> {
    auto held = co_await locks.lock_path(config_lock_key(real));
    for (const std::string& other : {folder + "/linked/claude_desktop_config.json",
                                     folder + "//Claude/claude_desktop_config.json",
                                     folder + "/linked/../Claude/claude_desktop_config.json"}) {
      const bool granted = co_await path_granted_within(locks, config_lock_key(other), 50ms);
      EXPECT_FALSE(granted) << other;
    }
    held = {};
    const bool released =
        co_await path_granted_within(locks, config_lock_key(folder + "/linked/claude_desktop_config.json"), 10s);
    EXPECT_TRUE(released);
  }(locks_, dir.path().string(), file.string()));
}

TEST_F(ConfigFileLocksTest, ScansWaitForEachOther) {
  run([](ConfigFileLocks& locks) -> async::Task<void> {
    auto held = co_await locks.lock_scans();
    auto second = locks.lock_scans();
    const auto waited = co_await async::with_timeout(std::move(second), 50ms);
    EXPECT_FALSE(waited.has_value());
    held.unlock();
    auto third = locks.lock_scans();
    const auto granted = co_await async::with_timeout(std::move(third), 10s);
    EXPECT_TRUE(granted.has_value());
  }(locks_));
}

}  // namespace
}  // namespace qm::desktop::client_config
