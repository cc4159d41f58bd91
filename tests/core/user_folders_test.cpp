#include "core/user_folders.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {
namespace {

TEST(HomeFolder, OnlyAnAbsolutePathCountsAndLosesItsTrailingSlashes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/ada", "/home/ada"}, {"/home/ada/", "/home/ada"}, {"/home/ada//", "/home/ada"},
      {"/", ""},                  {"", std::nullopt},          {"home/ada", std::nullopt},
      {"~/", std::nullopt},
  };
  for (const auto& [candidate, expected] : cases) EXPECT_EQ(usable_home_folder(candidate), expected) << candidate;
}

// Restores an environment variable when it goes.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~SavedVariable() { set(saved_); }
  void set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(HomeFolder, ComesFromHomeOrElseFromThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  const std::optional<std::string> from_database = entry ? usable_home_folder(entry->pw_dir) : std::nullopt;
  SavedVariable home("HOME");
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"/srv/somebody/", "/srv/somebody"},
      {std::nullopt, from_database},
      {"", from_database},
      {"relative/home", from_database},
  };
  for (const auto& [variable, expected] : cases) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    home.set(variable);
    EXPECT_EQ(home_folder(), expected);
  }
}

TEST(UserDataFolder, XdgDataHomeWhenAbsoluteElseUnderHome) {
  SavedVariable home("HOME");
  SavedVariable data("XDG_DATA_HOME");
  home.set("/home/ada/");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/data/ada", "/data/ada"},
      {std::nullopt, "/home/ada/.local/share"},
      {"", "/home/ada/.local/share"},
      {"relative/data", "/home/ada/.local/share"},
  };
  for (const auto& [variable, expected] : cases) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    data.set(variable);
    EXPECT_EQ(user_data_folder(), std::filesystem::path(expected));
  }
}

}  // namespace
}  // namespace qm
