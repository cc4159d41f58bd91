#include "desktop/shell/access_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qm::desktop::shell {
namespace {

TEST(GrantTable, IsOrderedByBytesWithoutRepeats) {
  const auto grants = granted_commands();
  EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end()));
  EXPECT_EQ(std::adjacent_find(grants.begin(), grants.end()), grants.end());
  for (auto key : grants) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_NE(key.find('|'), std::string_view::npos) << key;
  }
}

TEST(GrantTable, HoldsTheDefaultSetsLessTheUpdaterAndDeveloperToolsOfARelease) {
  const auto grants = granted_commands();
  auto count = [&](std::string_view plugin) {
    return std::count_if(grants.begin(), grants.end(), [&](std::string_view key) {
      return key.starts_with(std::string("plugin:") + std::string(plugin) + "|");
    });
  };
  EXPECT_EQ(count("app"), 8);
  EXPECT_EQ(count("event"), 4);
  EXPECT_EQ(count("image"), 5);
  EXPECT_EQ(count("menu"), 22);
  EXPECT_EQ(count("path"), 8);
  EXPECT_EQ(count("resources"), 1);
  EXPECT_EQ(count("shell"), 1);
  EXPECT_EQ(count("tray"), 12);
  EXPECT_EQ(count("updater"), 0);
  EXPECT_EQ(count("webview"), kDeveloperTools ? 4 : 3);
  EXPECT_EQ(count("window"), 28);
  EXPECT_EQ(grants.size(), kDeveloperTools ? 93u : 92u);
}

struct CallCase {
  std::string name;
  bool local_page;
  std::string window;
  CallRoute route;
};

TEST(DecideCall, RoutesOrRefuses) {
  const CallRoute devtools = kDeveloperTools ? CallRoute::Plugin : CallRoute::Refused;
  const CallCase cases[] = {
      // The program's own commands pass from a local page without a lookup,
      // known to the dispatcher or not; from any other page they are refused.
      CallCase{"get_servers", true, "main", CallRoute::Program},
      CallCase{"no_such_command", true, "main", CallRoute::Program},
      CallCase{"get_servers", false, "main", CallRoute::Refused},
      // The two plug-in calls of the interface.
      CallCase{"plugin:app|version", true, "main", CallRoute::Plugin},
      CallCase{"plugin:shell|open", true, "main", CallRoute::Plugin},
      // Granted queries pass; what changes a window does not.
      CallCase{"plugin:window|title", true, "main", CallRoute::Plugin},
      CallCase{"plugin:window|set_title", true, "main", CallRoute::Refused},
      CallCase{"plugin:window|close", true, "main", CallRoute::Refused},
      // Processes are never granted; neither is driving the updater.
      CallCase{"plugin:shell|execute", true, "main", CallRoute::Refused},
      CallCase{"plugin:shell|spawn", true, "main", CallRoute::Refused},
      CallCase{"plugin:updater|check", true, "main", CallRoute::Refused},
      CallCase{"plugin:updater|download_and_install", true, "main", CallRoute::Refused},
      CallCase{"plugin:webview|internal_toggle_devtools", true, "main", devtools},
      // A plug-in we do not have is refused by the table, not "not found".
      CallCase{"plugin:fs|read_file", true, "main", CallRoute::Refused},
      // Exact names only: case, a prefix of a key, a key with more after it.
      CallCase{"plugin:app|Version", true, "main", CallRoute::Refused},
      CallCase{"plugin:app|versio", true, "main", CallRoute::Refused},
      CallCase{"plugin:app|version ", true, "main", CallRoute::Refused},
      CallCase{"plugin:", true, "main", CallRoute::Refused},
      // Plug-in grants hold for a local page of the window "main" only.
      CallCase{"plugin:app|version", false, "main", CallRoute::Refused},
      CallCase{"plugin:app|version", true, "other", CallRoute::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_call(c.name, CallOrigin{c.local_page, c.window}), c.route)
        << c.name << (c.local_page ? " from a local page" : " from a remote page") << " of window " << c.window;
  }
}

TEST(DecideCall, Texts) {
  EXPECT_EQ(refusal_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(not_found_text("x"), "Command x not found");
}

}  // namespace
}  // namespace qm::desktop::shell
