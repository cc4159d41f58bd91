// Installing a verified package: which archives are refused, what is
// unpacked, and that a failure leaves the installed programs as they were.
#include "desktop/update/install.hpp"

#include "desktop/update/archive.hpp"
#include "desktop/update/update_fixture.hpp"

#include <gtest/gtest.h>

namespace qm::desktop::update {
namespace {

using test::Entry;
using test::InstallFolder;
using test::TempDir;
using Kind = Entry::Kind;

// Makes archives from lists of entries, installs them into a temporary folder that stands for an
// installed copy, and then looks at the error and at the files in that folder. The fixture's
// install() rewrites the same package file on each call and installs into the same install_, so
// within one test the result of one call is the starting point of the next. GoogleTest builds a
// new fixture for each test, so nothing carries over between tests.
Entry file(std::string name, std::string content = "new") { return Entry{std::move(name), std::move(content)}; }

class InstallTest : public ::testing::Test {
 protected:
  // Limits left out are the defaults of ArchiveLimits, so a case that sets one limit tests that
  // one alone.
  Expected<void, std::string> install(const std::string& package, const ArchiveLimits& limits = {}) {
    test::write_file(package_, package);
    return install_package(package_, install_.path(), limits);
  }

  TempDir dir_;
  // Initialized from dir_, so it has to stay declared after it: members are initialized in
  // declaration order.
  std::filesystem::path package_ = dir_ / "package.tar.gz";
  InstallFolder install_;
};

TEST_F(InstallTest, RefusedArchivesChangeNothing) {
  // The contents are chosen for their sizes: "new desktop" is 11 bytes and "new bridge" 10, so 21
  // together.
  const Entry desktop = file("quillmesh", "new desktop");
  const Entry bridge = file("qm_connector", "new bridge");
  ArchiveLimits few;
  // The case that uses this has four entries, one more than allowed.
  few.max_entries = 3;
  ArchiveLimits small;
  // The bridge, 10 bytes, just fits and the desktop program, 11 bytes, does not. The bridge comes
  // first in that archive, so the refusal comes after an acceptable program and must still leave
  // the folder alone.
  small.max_entry_bytes = 10;
  ArchiveLimits little_in_all;
  // One byte less than the 21 of both programs, while each of them fits by itself.
  little_in_all.max_total_bytes = 20;
  // Two cases damage this good package. One keeps the first 10 bytes, the length of a gzip header
  // without optional fields, and puts filler after them; the other keeps the first half only.
  const std::string good = test::make_package({desktop, bridge});
  struct Case {
    const char* name;
    std::string package;
    ArchiveLimits limits;
    std::string_view error;
  } cases[] = {
      {"a folder", test::make_package({desktop, bridge, Entry{"bin", "", Kind::Folder}}), {}, kInvalidFormat},
      {"a symbolic link", test::make_package({Entry{"quillmesh", "", Kind::Symlink, "/bin/sh"}, bridge}), {},
       kInvalidFormat},
      {"a hard link", test::make_package({bridge, Entry{"quillmesh", "", Kind::Hardlink, "qm_connector"}}), {},
       kInvalidFormat},
      {"an absolute name", test::make_package({file("/quillmesh"), bridge}), {}, kInvalidFormat},
      {"a .. name", test::make_package({desktop, bridge, file("../evil")}), {}, kInvalidFormat},
      {"a .. inside", test::make_package({desktop, bridge, file("a/../../evil")}), {}, kInvalidFormat},
      {"too many entries", test::make_package({desktop, bridge, file("a"), file("b")}), few, kInvalidFormat},
      {"an entry too large", test::make_package({bridge, desktop}), small, kInvalidFormat},
      {"too large in all", test::make_package({bridge, desktop}), little_in_all, kInvalidFormat},
      {"two desktop programs", test::make_package({desktop, bridge, desktop}), {}, kInvalidFormat},
      {"a plain tar", test::make_package({desktop, bridge}, false), {}, kInvalidFormat},
      {"gzip of no tar", good.substr(0, 10) + std::string(100, 'x'), {}, kInvalidFormat},
      {"cut short", good.substr(0, good.size() / 2), {}, kInvalidFormat},
      {"no desktop program", test::make_package({bridge, file("quillmesh.exe")}), {}, kProgramMissing},
      {"in a folder only", test::make_package({bridge, file("bin/quillmesh")}), {}, kProgramMissing},
      {"no bridge", test::make_package({desktop}), {}, kProgramMissing},
      {"nothing", test::make_package({}), {}, kProgramMissing},
  };
  // All cases share install_, so it is examined after each one; otherwise a change could be blamed
  // on a later case.
  for (const auto& c : cases) {
    const auto result = install(c.package, c.limits);
    // ASSERT, because error() on the next line may be read only when the install failed.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(install_.untouched()) << c.name;
  }
  // The limits are inclusive.
  ArchiveLimits exact;
  // Exactly the numbers of the good package: 2 entries, 11 bytes for the larger, 21 in all. This
  // has to run after the loop, since it succeeds and replaces the programs that untouched()
  // compares.
  exact.max_entries = 2;
  exact.max_entry_bytes = 11;
  exact.max_total_bytes = 21;
  EXPECT_TRUE(install(good, exact));
}

TEST_F(InstallTest, InstallsBothProgramsAndNothingElse) {
  // "./quillmesh" counts as the top-level name quillmesh. README is an ordinary file that does not
  // cause a refusal, but it is not unpacked either.
  const auto result =
      install(test::make_package({file("./quillmesh", "new desktop"), file("README", "text"), file("qm_connector", "new bridge")}));
  ASSERT_TRUE(result) << result.error();
  // The full list also shows that no temporary or backup file is left behind.
  EXPECT_EQ(install_.names(), (std::vector<std::string>{"qm_connector", "quillmesh"}));
  EXPECT_EQ(test::read_file(install_.desktop()), "new desktop");
  EXPECT_EQ(test::read_file(install_.bridge()), "new bridge");
  for (const auto& program : {install_.desktop(), install_.bridge()}) {
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755)) << program;
  }
}

TEST_F(InstallTest, EachProgramKeepsTheModeOfTheProgramItReplaces) {
  using std::filesystem::perms;
  struct Case {
    const char* name;
    std::optional<unsigned> desktop;  // the installed program's mode; none: not installed
    std::optional<unsigned> bridge;
    unsigned desktop_after;
    unsigned bridge_after;
  } cases[] = {
      {"narrower modes", 0750, 0700, 0750, 0700},
      {"the usual mode", 0755, 0755, 0755, 0755},
      {"none installed", std::nullopt, std::nullopt, 0755, 0755},
      {"a bridge only", std::nullopt, 0710, 0755, 0710},
      {"set-user-ID and sticky bits are not carried over", 04755, 01750, 0755, 0750},
  };
  // Written once, since the package is the same in every case; only the installed programs differ.
  test::write_file(package_, test::make_package({file("quillmesh", "new desktop"), file("qm_connector", "new bridge")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so modes set by one do not reach the next. This is why
    // install_package is called directly: install() would use the fixture's folder.
    InstallFolder install;
    const std::pair<std::filesystem::path, std::optional<unsigned>> installed[] = {{install.desktop(), c.desktop},
                                                                                   {install.bridge(), c.bridge}};
    for (const auto& [program, mode] : installed) {
      if (mode) {
        std::filesystem::permissions(program, perms(*mode));
      } else {
        // The folder starts with both programs, so "not installed" is made by removing one.
        std::filesystem::remove(program);
      }
    }
    const auto result = install_package(package_, install.path(), {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(install.desktop()), "new desktop");
    // Only the nine permission bits are kept: 04755 becomes 0755, and the bridge's 01750 becomes
    // 0750. A program that was not there gets 0755.
    EXPECT_EQ(std::filesystem::status(install.desktop()).permissions(), perms(c.desktop_after));
    EXPECT_EQ(std::filesystem::status(install.bridge()).permissions(), perms(c.bridge_after));
  }
}

TEST_F(InstallTest, AFailedRenamePutsTheBridgeBack) {
  // A desktop program that cannot be replaced (a folder in its place), after the bridge was.
  std::filesystem::remove(install_.desktop());
  // A regular file cannot be renamed over a folder, so this step fails whatever rights the user
  // running the test has. The file put inside keeps the folder from being empty.
  std::filesystem::create_directory(install_.desktop());
  test::write_file(install_.desktop() / "keep", "x");
  const auto result = install(test::make_package({file("quillmesh"), file("qm_connector")}));
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix; the text after the colon is the system's reason and
  // is not compared.
  EXPECT_EQ(result.error().rfind("could not replace " + install_.desktop().string() + ": ", 0), 0) << result.error();
  // "old bridge" is the content the folder started with, so the new bridge did not stay in place.
  EXPECT_EQ(test::read_file(install_.bridge()), "old bridge");
  // Neither the backup of the bridge nor an unpacked new program remains beside the two names.
  EXPECT_EQ(install_.names(), (std::vector<std::string>{"qm_connector", "quillmesh"}));
}

}  // namespace
}  // namespace qm::desktop::update
