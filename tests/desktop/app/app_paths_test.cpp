/*
 * Checks which data folder follows from XDG_DATA_HOME and HOME, and the folder names built on it.
 * Each case sets or unsets both variables before asking, because the environment is shared by the
 * whole process and would otherwise keep the previous case's values.
 */
#include "desktop/app/app_paths.hpp"
#include "gateway/host/app_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace qm::desktop {
namespace {

struct PathCase {
  // No value means the variable is unset, which is a different case from set but empty; both fall
  // back to .local/share under HOME.
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string expected;
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(AppDataDir, FollowsTheUsersDataFolder) {
  const PathCase cases[] = {
      PathCase{"/data", "/home/u", "/data/com.quillmesh.app"},
      PathCase{std::nullopt, "/home/u", "/home/u/.local/share/com.quillmesh.app"},
      PathCase{"", "/home/u", "/home/u/.local/share/com.quillmesh.app"},
                    // A relative XDG_DATA_HOME is not a data folder.
      PathCase{"relative/data", "/home/u", "/home/u/.local/share/com.quillmesh.app"},
      PathCase{"/d\xc3\xa4ta", "/home/u", "/d\xc3\xa4ta/com.quillmesh.app"},
  };
  for (const auto& c : cases) {
    set_or_unset("XDG_DATA_HOME", c.xdg_data_home);
    set_or_unset("HOME", c.home);
    const auto dir = app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

TEST(AppDataDir, IdentifierAndWebStorageFolder) {
  EXPECT_EQ(gateway::kAppIdentifier.size(), 17u);
  EXPECT_EQ(web_view_data_dir("/data/com.quillmesh.app").string(), "/data/com.quillmesh.app/webview");
}

}  // namespace
}  // namespace qm::desktop
