/*
 * Checks that the running program and system are named as expected, that a path template is filled
 * in by one pass over its text, and that a path counts as present when it leads to something that
 * exists. The tests share no state, and the path checks use real files in a temporary folder.
 */
#include "desktop/client_config/client_paths.hpp"
#include "desktop/client_config/platform.hpp"

#include "desktop/client_config/client_config_test_support.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>


namespace qm::desktop::client_config {
namespace {

namespace fs = std::filesystem;

TEST(SystemPlatform, NamesThisProgramAndLinux) {
  const SystemPlatform platform;
  const auto path = platform.executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  // This is the name of the test binary itself, so renaming that binary breaks the check.
  EXPECT_EQ(fs::path(*path).filename(), "client_config_tests");
  EXPECT_EQ(platform.os_name(), "linux");
}

TEST(ConfigTemplate, EveryPlaceholderIsReplacedOnce) {
  struct Case {
    std::string pattern;
    std::string home;
    std::string expected;
  };
  const Case cases[] = {
      {"{home}/.config/Claude/claude_desktop_config.json", "/home/ada", "/home/ada/.config/Claude/claude_desktop_config.json"},
      {"{home}/a/{home}", "/h", "/h/a//h"},
      {"/etc/mcp.json", "/h", "/etc/mcp.json"},
      {"{home}/x", "/odd{home}", "/odd{home}/x"},  // inserted text is not searched again
      {"{hom}/{HOME}/{home", "/h", "{hom}/{HOME}/{home"},
      {"{home}/.config/x.json", "", "/.config/x.json"},  // the home folder "/"
      {"{home}\\\\AppData", "/h", "/h\\\\AppData"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_config_template(c.pattern, c.home), c.expected) << c.pattern;
}

TEST(PathPresent, FollowsLinksAndCountsFolders) {
  qm::test::TempDir dir;
  test::write_file(dir / "file.json", "{}");
  fs::create_directories(dir / "folder");
  fs::create_symlink("file.json", dir / "link");
  fs::create_symlink("gone", dir / "dangling");
  // The last path runs through a regular file, which the system reports with a different error
  // than a missing name; both must come out as absent.
  const std::pair<fs::path, bool> cases[] = {
      {dir / "file.json", true},           {dir / "folder", true},
      {dir / "link", true},                {dir / "dangling", false},
      {dir / "missing.json", false},       {dir / "missing" / "file.json", false},
      {dir / "file.json" / "inner", false},
  };
  for (const auto& [path, present] : cases) EXPECT_EQ(path_present(path.string()), present) << path;
  // A C call would stop at the NUL and find the existing file.json, so the whole string has to be
  // judged.
  EXPECT_FALSE(path_present((dir / "file.json").string() + std::string(1, '\0') + "x"));
}

}  // namespace
}  // namespace qm::desktop::client_config
