/*
 * Runs the install and uninstall of the connector entry on real files in a temporary home folder
 * and compares the returned text, the file's bytes, its mode and the names left in its folder. The
 * fixture supplies a bridge file and a fake platform that says where the program lies; an install
 * derives the bridge's path from that and writes it into the entry. Tables of cases cover
 * malformed input, sizes, links and permissions. Cases that need a resource limit or an
 * unprivileged user run the edit in a child process, so that the test process keeps its own state.
 */
#include "desktop/client_config/connector_edit.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "desktop/client_config/config_document.hpp"
#include "support/support.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace qm::desktop::client_config {
namespace {

using test::FakePlatform;
using test::in_child;
using test::names_in;
using test::outcome;
using test::parsed;
using test::read_file;
using test::stat_of;
using test::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kClientId = "3f2c9a51-8d0e-4b7a-9c61-2e5d7f8a0b13";

// A home folder with a client's configuration file, and the bridge beside a
// stand-in for the desktop program.
class ConnectorEditTest : public ::testing::Test {
 protected:
  // The bridge gets mode 0755 because an install refuses one that is not executable. The program
  // itself is not created: its path serves to find the folder that the bridge must be in.
  void SetUp() override {
    write_file(bin() / "qm_connector", "#!/bin/sh\n", 0755);
    platform_.executable = (bin() / "quillmesh").string();
    fs::create_directories(home());
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return dir_.path() / "home"; }
  std::string connector() const { return (bin() / "qm_connector").string(); }
  // SetUp makes the home folder but not the two folders below it, so a test that wants this file
  // has to create them, which write_file does along the way.
  std::string config_path() const { return (home() / ".config" / "Claude" / "claude_desktop_config.json").string(); }

  // outcome() flattens a result to one string, "ok" or the error message, so that a table can hold
  // the expected result of either edit as plain text.
  std::string install(const std::string& path) { return outcome(install_client_connector(platform_, kClientId, path)); }
  std::string uninstall(const std::string& path) { return outcome(uninstall_client_connector(path)); }

  // The value an install must leave: `before` with the bridge entry set.
  json::Value with_entry(json::Value before) const {
    // Assigning replaces the whole entry, so keys of an older one do not survive. A missing or
    // null `mcpServers` becomes an object on the way, which is also what an install must do.
    before["mcpServers"]["quillmesh"] = connector_entry(kClientId, connector());
    return before;
  }

  qm::test::TempDir dir_;
  FakePlatform platform_;
};

TEST_F(ConnectorEditTest, BrokenFilesFailAndStayByteForByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    // A file that reads but has no place for the entry: the uninstall then
    // succeeds without writing, otherwise it fails as the install does.
    bool uninstall_succeeds = false;
  };
  // The encoding is checked before the JSON is parsed, so bytes that are not UTF-8 give this
  // message whatever else is wrong with them.
  const std::string not_utf8 = "Failed to read config file: stream did not contain valid UTF-8";
  const std::string not_object = "Failed to update config: the root is not an object";
  const std::string servers_not_object = "Failed to update config: `mcpServers` is not an object";
  const auto parse_error = [](const char* fault) { return std::string("Failed to parse config: ") + fault; };
  const Case cases[] = {
      {"empty", "", parse_error("EOF while parsing a value at line 1 column 0")},
      {"blank", "  \n\t", parse_error("EOF while parsing a value at line 2 column 1")},
      {"not JSON", "mcpServers = {}", parse_error("expected value at line 1 column 1")},
      {"byte-order mark", "\xef\xbb\xbf{\"mcpServers\": {}}", parse_error("expected value at line 1 column 1")},
      {"line comment", "{\n  // servers\n  \"mcpServers\": {}\n}", parse_error("key must be a string at line 2 column 3")},
      {"block comment", "{\"mcpServers\": /* none */ {}}", parse_error("expected value at line 1 column 16")},
      {"trailing comma", "{\"mcpServers\": {\"a\": {\"env\": {\"API_KEY\": \"sk-secret\"}},}}",
       parse_error("trailing comma at line 1 column 56")},
      {"UTF-16LE with mark", std::string("\xff\xfe{\0}\0", 6), not_utf8},
      {"UTF-16BE with mark", std::string("\xfe\xff\0{\0}", 6), not_utf8},
      {"UTF-16LE without mark", std::string("{\0}\0", 4), parse_error("key must be a string at line 1 column 2")},
      {"Latin-1 text", "{\"name\": \"caf\xe9\"}", not_utf8},
      {"root array", "[{\"mcpServers\": {}}]", not_object, true},
      {"root string", "\"sk-secret\"", not_object, true},
      {"root number", "42", not_object, true},
      {"root boolean", "true", not_object, true},
      {"servers string", "{\"mcpServers\": \"sk-secret\"}", servers_not_object, true},
      {"servers array", "{\"mcpServers\": [{\"quillmesh\": {}}]}", servers_not_object, true},
      {"servers number", "{\"mcpServers\": 0}", servers_not_object, true},
      {"servers boolean", "{\"mcpServers\": false}", servers_not_object, true},
  };
  const std::string path = config_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file would get 0640 only by chance, so the mode check below also notices a file that
    // was replaced by a fresh one.
    write_file(path, c.bytes, 0640);
    const auto names = names_in(fs::path(path).parent_path());
    const std::string installed = install(path);
    EXPECT_EQ(installed, c.error);
    EXPECT_EQ(read_file(path), c.bytes);
    // Uninstall runs on the file that the failed install left, which the line above has shown to
    // be unchanged.
    EXPECT_EQ(uninstall(path), c.uninstall_succeeds ? "ok" : c.error);
    EXPECT_EQ(read_file(path), c.bytes);
    // The same names as before mean that no temporary file stayed behind.
    EXPECT_EQ(names_in(fs::path(path).parent_path()), names);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
    // Other servers' values in these files are secrets: no message quotes them.
    EXPECT_EQ(installed.find("sk-secret"), std::string::npos);
  }
}

TEST_F(ConnectorEditTest, InstallSetsTheExactEntryAndKeepsEveryOtherValue) {
  // Input chosen for what a rewrite could lose: the largest unsigned 64-bit integer, which a
  // double cannot hold exactly, the smallest signed one, escapes with more than one spelling, an
  // old entry with keys of its own, and a repeated key, of which the last value counts.
  const std::string before =
      "{\"zeta\": 1e2, \"Alpha\": {\"nested\": [1, 2.5, \"x\", null, {}]}, \"big\": 18446744073709551615,\n"
      " \"small\": -9223372036854775808, \"text\": \"caf\\u00e9 \\/ \\\"q\\\" \\t \\u001f\",\n"
      " \"mcpServers\": {\"other\": {\"command\": \"npx\", \"args\": [\"-y\", \"srv\"], \"env\": {\"API_KEY\": \"sk-1\"}},\n"
      "   \"quillmesh\": {\"command\": \"/old/qm_connector\", \"disabled\": true, \"env\": {\"A\": \"b\"}, \"extra\": 1},\n"
      "   \"Zed\": {\"url\": \"http://127.0.0.1:9/mcp\"}},\n"
      " \"dup\": 1, \"dup\": 2}\n";
  const std::string path = config_path();
  write_file(path, before);
  ASSERT_EQ(install(path), "ok");

  const auto text = read_file(path);
  ASSERT_TRUE(text);
  const json::Value expected = with_entry(parsed(before));
  EXPECT_EQ(parsed(*text), expected);
  EXPECT_EQ(*text, json::to_pretty(expected));
  // The expected tree was built with connector_entry, so a mistake in that function would be on
  // both sides of the comparison above. This spells the entry out independently.
  EXPECT_EQ(parsed(*text)["mcpServers"]["quillmesh"],
            parsed(R"({"args": ["--client-id", ")" + std::string(kClientId) + R"("], "autoApprove": [],
                       "command": ")" + connector() + R"(", "disabled": false, "env": {}})"));
  // The written forms of the values that a rewrite normalises.
  for (const char* piece : {"\"zeta\": 100.0", "\"big\": 18446744073709551615", "\"small\": -9223372036854775808",
                            "\"text\": \"caf\xc3\xa9 / \\\"q\\\" \\t \\u001f\"", "\"dup\": 2"})
    EXPECT_NE(text->find(piece), std::string::npos) << piece;
  EXPECT_LT(text->find("\"Alpha\""), text->find("\"big\""));  // byte order: upper case first

  // Again: the same bytes, and the file is not even rewritten.
  const auto inode = stat_of(path).st_ino;
  ASSERT_EQ(install(path), "ok");
  EXPECT_EQ(read_file(path), text);
  // Replacing the file through a renamed temporary would give the path a new inode, a change that
  // equal bytes alone would not show.
  EXPECT_EQ(stat_of(path).st_ino, inode);
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::set<std::string>{"claude_desktop_config.json"});
}

TEST_F(ConnectorEditTest, InstallCreatesAMissingFileAndItsFolders) {
  // Written out by hand, so the layout is checked without the help of json::to_pretty: two spaces
  // per level, keys in byte order, empty containers on one line and no newline at the end.
  const std::string expected_text = "{\n"
                                    "  \"mcpServers\": {\n"
                                    "    \"quillmesh\": {\n"
                                    "      \"args\": [\n"
                                    "        \"--client-id\",\n"
                                    "        \"" + std::string(kClientId) + "\"\n"
                                    "      ],\n"
                                    "      \"autoApprove\": [],\n"
                                    "      \"command\": \"" + connector() + "\",\n"
                                    "      \"disabled\": false,\n"
                                    "      \"env\": {}\n"
                                    "    }\n"
                                    "  }\n"
                                    "}";
  // The first path needs just the file, the second also three levels of folders.
  for (const fs::path& path : {home() / "config.json", home() / "a" / "b" / "c" / "settings.json"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(install(path.string()), "ok");
    EXPECT_EQ(read_file(path), expected_text);
    // A file made by the install is private to its owner, unlike an existing file, which keeps its
    // mode.
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{path.filename().string()});
  }
}

// Null counts as absent here, both for the root and for `mcpServers`, while any other value that
// is not an object is refused, as the broken files above show.
TEST_F(ConnectorEditTest, NullRootOrServersBecomeObjects) {
  struct Case {
    std::string before;
    json::Value after_install;
  };
  const Case cases[] = {
      {"null", with_entry(json::Value::object())},
      {" null \n", with_entry(json::Value::object())},
      {"{}", with_entry(json::Value::object())},
      {R"({"mcpServers": null, "theme": "dark"})", with_entry(parsed(R"({"theme": "dark"})"))},
      {R"({"theme": "dark"})", with_entry(parsed(R"({"theme": "dark"})"))},
  };
  const std::string path = config_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(path, c.before);
    ASSERT_EQ(install(path), "ok");
    EXPECT_EQ(read_file(path), json::to_pretty(c.after_install));
  }
}

// The number 1e2 tells whether a file was written: it turns into 100.0 where our entry was removed
// and stays 1e2 where there was nothing to remove. The entry is recognised by its name alone, so
// one with a foreign command goes too, but a `quillmesh` key at the root is not ours. An
// `mcpServers` that becomes empty stays as {}.
TEST_F(ConnectorEditTest, UninstallRemovesOnlyOurEntryAndWritesOnlyThen) {
  struct Case {
    std::string before;
    std::optional<json::Value> after;  // none: the file keeps its bytes
  };
  const std::string entry = json::to_compact(connector_entry(kClientId, connector()));
  const Case cases[] = {
      {R"({"b": [1e2], "mcpServers": {"other": {"command": "npx"}, "quillmesh": )" + entry + "}}",
       parsed(R"({"b": [100.0], "mcpServers": {"other": {"command": "npx"}}})")},
      {R"({"mcpServers": {"quillmesh": {"command": "someone else's", "extra": true}}})", parsed(R"({"mcpServers": {}})")},
      {R"({"mcpServers": {"other": {"command": "npx"}}, "b": 1e2})", std::nullopt},
      {R"({"mcpServers": {}})", std::nullopt},
      {R"({"mcpServers": null, "quillmesh": {}})", std::nullopt},
      {R"({"quillmesh": {"command": "x"}})", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
  };
  const std::string path = config_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(path, c.before);
    ASSERT_EQ(uninstall(path), "ok");
    EXPECT_EQ(read_file(path), c.after ? json::to_pretty(*c.after) : c.before);
  }
}

TEST_F(ConnectorEditTest, InstallThenUninstallLeavesTheUsersServers) {
  const std::string path = config_path();
  write_file(path, R"({"mcpServers": {"other": {"command": "npx", "env": {"K": "v"}}}})");
  ASSERT_EQ(install(path), "ok");
  ASSERT_EQ(uninstall(path), "ok");
  // Values are compared, not bytes, because the edits leave the file in the indented form.
  EXPECT_EQ(parsed(*read_file(path)), parsed(R"({"mcpServers": {"other": {"command": "npx", "env": {"K": "v"}}}})"));
}

// An install writes nothing larger than a read takes in, so that the
// uninstall can always take back what the install wrote.
TEST_F(ConnectorEditTest, NoInstallWritesAFileTooLargeToUninstall) {
  // 16 * 1024 * 1024 = 16777216 bytes. The limit itself is still allowed, for reading as well as
  // for writing.
  constexpr std::size_t kBound = std::size_t{16} << 20;
  const std::string too_large = "Failed to write config file: the result would be larger than 16 MiB";
  const std::string compact_entry = json::to_compact(connector_entry(kClientId, connector()));
  // A compact file of about 5 MB holding a long array, which the indented
  // form (one line per element) makes more than three times larger.
  const auto long_array = [](const std::string& servers) {
    // 2500001 elements take about 2 bytes each here, some 5 MB. Indented, each takes 7 bytes: four
    // spaces, the digit, the comma and the newline. That makes about 17.5 MB, past the bound.
    std::string text = R"({"list":[0)";
    for (std::size_t i = 0; i < 2'500'000; ++i) text += ",0";
    return text + R"(],"mcpServers":{)" + servers + "}}";
  };
  const auto of_size = [](std::size_t size) {
    const std::string head = R"({"mcpServers": {}, "pad": ")";
    // The 2 bytes taken off are the closing quote and brace, so the text has exactly `size` bytes.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // A file whose install writes exactly `size` bytes.
  const auto installs_to = [&](std::size_t size) {
    json::Value tree = parsed(R"({"mcpServers": {"other": {"command": "npx"}}, "pad": ""})");
    // The size of the installed text while the pad is still empty. Each 'x' adds one byte to it,
    // so size - base of them bring it to `size`. with_entry works on a copy, so the returned text
    // does not hold the entry.
    const std::size_t base = json::to_pretty(with_entry(tree)).size();
    tree["pad"] = std::string(size - base, 'x');
    return json::to_pretty(tree);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string install;    // empty: it succeeds
    std::string uninstall;  // of what the install left; empty: it succeeds
  };
  // A file at the bound can be read, but the added entry takes its result past the bound. In the
  // last case the entry already has the values an install would set, yet the install fails: what
  // counts is the text to be written, not whether the values change. The uninstall fails there
  // too, since the long list alone is too large once indented.
  const Case cases[] = {
      {"a compact file that the indented form takes past 16 MiB", long_array(""), too_large, ""},
      {"a file of exactly 16 MiB", of_size(kBound), too_large, ""},
      {"a file that installs to exactly 16 MiB", installs_to(kBound), "", ""},
      {"a file that installs to one byte more", installs_to(kBound + 1), too_large, ""},
      // Not our install's size: someone wrote our entry in the compact form.
      {"a compact file with our entry that the indented form takes past 16 MiB",
       long_array(R"("quillmesh":)" + compact_entry), too_large, too_large},
  };
  const std::string path = config_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes, 0640);
    EXPECT_EQ(install(path), c.install.empty() ? "ok" : c.install);
    // Read before the uninstall below, which changes the file in the case that succeeds.
    const std::string installed = read_file(path).value_or("");
    if (c.install.empty()) {
      EXPECT_EQ(installed.size(), kBound);
      EXPECT_EQ(parsed(installed), with_entry(parsed(c.bytes)));
    } else {
      // A plain comparison, because a failing EXPECT_EQ would print both texts, megabytes long.
      EXPECT_TRUE(installed == c.bytes) << "the file changed";
    }
    EXPECT_EQ(uninstall(path), c.uninstall.empty() ? "ok" : c.uninstall);
    // Without the entry: the install's file as it was before, or the file untouched.
    EXPECT_TRUE(read_file(path) == (c.install.empty() ? json::to_pretty(parsed(c.bytes)) : c.bytes))
        << "the uninstall left other bytes";
    EXPECT_EQ(names_in(fs::path(path).parent_path()), std::set<std::string>{"claude_desktop_config.json"});
  }
}

TEST_F(ConnectorEditTest, UninstallOfAMissingFileSucceedsAndCreatesNothing) {
  // The last path lies below a regular file, so looking it up fails with "not a directory" instead
  // of "no such file". Uninstall must treat both as a missing file.
  for (const fs::path& path : {home() / "missing.json", home() / "no" / "such" / "folder.json",
                               home() / "file.json" / "below-a-file.json"}) {
    SCOPED_TRACE(path);
    if (path.filename() == "below-a-file.json") write_file(path.parent_path(), "{}");
    // Taken after the helper file is written, so that file does not count as a change.
    const auto before = names_in(home());
    EXPECT_EQ(uninstall(path.string()), "ok");
    EXPECT_EQ(names_in(home()), before);
  }
}

TEST_F(ConnectorEditTest, ModesOfTheFileAreKept) {
  const std::string path = config_path();
  // Under a umask of 022 a newly created file cannot get the group write bit of 0664, so the edit
  // has to set the mode explicitly and not rely on the one given at creation.
  for (const mode_t mode : {0600, 0640, 0644, 0664, 0604}) {
    SCOPED_TRACE(mode);
    write_file(path, "{}", mode);
    ASSERT_EQ(install(path), "ok");
    EXPECT_EQ(stat_of(path).st_mode & 07777, mode);
    ASSERT_EQ(uninstall(path), "ok");
    EXPECT_EQ(stat_of(path).st_mode & 07777, mode);
  }
}

// Root edits a file that belongs to the user: the file stays the user's.
TEST_F(ConnectorEditTest, TheOwnerIsKeptWhereTheProcessMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string path = config_path();
  write_file(path, "{}", 0640);
  // Only the file changes hands. A replacement created by root would belong to root, so the edit
  // has to pass the owner and group on.
  ASSERT_EQ(::chown(path.c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
  ASSERT_EQ(install(path), "ok");
  EXPECT_EQ(stat_of(path).st_uid, test::unprivileged_uid());
  EXPECT_EQ(stat_of(path).st_gid, test::unprivileged_gid());
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
}

TEST_F(ConnectorEditTest, LinksAreFollowedAndKept) {
  const fs::path real = dir_.path() / "dotfiles" / "claude.json";
  // One arrangement of links. The edit has to reach `target`, while the link at the config path
  // keeps its text.
  struct Case {
    const char* name;
    fs::path link_text;  // what the link at the config path holds
    fs::path target;     // the file that must receive the edit
    std::vector<std::pair<fs::path, fs::path>> more_links;  // further links to create: path, text
  };
  const fs::path link = config_path();
  // The relative text starts from the link's own folder: three steps up from home/.config/Claude
  // lead to the temporary folder. The chain's second link is relative as well, but to the folder
  // that holds that link. In the dangling case neither the target nor its folder exists, so the
  // install must create both at the far end.
  const Case cases[] = {
      {"absolute", real, real, {}},
      {"relative", fs::path("..") / ".." / ".." / "dotfiles" / "claude.json", real, {}},
      {"chain", dir_.path() / "hop", real, {{dir_.path() / "hop", fs::path("dotfiles") / "claude.json"}}},
      {"dangling", dir_.path() / "dotfiles" / "new" / "made.json", dir_.path() / "dotfiles" / "new" / "made.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "dotfiles");
    fs::create_directories(link.parent_path());
    // Removes the link itself, not the file it leads to. Without this, create_symlink would fail
    // from the second case on.
    fs::remove(link);
    for (const auto& [at, text] : c.more_links) {
      fs::remove(at);
      fs::create_symlink(text, at);
    }
    // The dangling case is left without a target on purpose.
    if (c.target == real) write_file(real, R"({"mcpServers": {"other": {"command": "npx"}}})", 0640);
    fs::create_symlink(c.link_text, link);

    ASSERT_EQ(install(link.string()), "ok");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), c.link_text);
    const auto text = read_file(c.target);
    ASSERT_TRUE(text);
    EXPECT_TRUE(parsed(*text)["mcpServers"].contains("quillmesh"));
    // An existing target keeps its 0640, and one that the install creates gets 0600.
    EXPECT_EQ(stat_of(c.target).st_mode & 07777, c.target == real ? 0640u : 0600u);
    // The target's folder holds nothing but the target, so no temporary file was left there.
    EXPECT_EQ(names_in(c.target.parent_path()), std::set<std::string>{c.target.filename().string()});

    ASSERT_EQ(uninstall(link.string()), "ok");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(parsed(*read_file(c.target))["mcpServers"].contains("quillmesh"));
  }
}

TEST_F(ConnectorEditTest, APathThatIsNoRegularFileIsRefused) {
  const fs::path folder = home() / "folder.json";
  fs::create_directories(folder);
  const fs::path pipe = home() / "pipe.json";
  // An ordinary open of a pipe for reading waits for a writer. There is none here, so an edit that
  // opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fs::path loop = home() / "loop.json";
  // The link names itself, so following it never ends and the system gives up with ELOOP.
  fs::create_symlink("loop.json", loop);
  const fs::path under_file = home() / "plain" / "inner.json";
  write_file(home() / "plain", "{}");

  struct Case {
    fs::path path;
    std::string install_error;
    std::string uninstall_error;
  };
  // Below a plain file the two edits differ: an install has to create the folder and cannot, while
  // for an uninstall the file is simply missing.
  const Case cases[] = {
      {folder, "Failed to read config file: not a regular file", "Failed to read config file: not a regular file"},
      {pipe, "Failed to read config file: not a regular file", "Failed to read config file: not a regular file"},
      {loop, "Failed to read config file: Too many levels of symbolic links (os error 40)",
       "Failed to read config file: Too many levels of symbolic links (os error 40)"},
      {under_file, "Failed to create directory: Not a directory (os error 20)", "ok"},
      // A NUL would cut the path short, and another file would be edited.
      {fs::path((home() / "plain").string() + std::string(1, '\0') + "/x.json"),
       "Failed to read config file: file name contained an unexpected NUL byte",
       "Failed to read config file: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = names_in(home());
    EXPECT_EQ(install(c.path.string()), c.install_error);
    EXPECT_EQ(uninstall(c.path.string()), c.uninstall_error);
    EXPECT_EQ(names_in(home()), before);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  // This is the file that the path with the NUL would name if it were cut short there.
  EXPECT_EQ(read_file(home() / "plain"), "{}");
}

TEST_F(ConnectorEditTest, TheBridgeMustBeAnExecutableFileBesideTheProgram) {
  struct Case {
    const char* name;
    // Receives a folder that already holds a good bridge, so each case states just how it departs
    // from that.
    std::function<void(const fs::path& bin)> arrange;
    Expected<std::string, std::string> executable;
    std::string error;  // empty: the install succeeds
  };
  const std::string program = (bin() / "quillmesh").string();
  const std::string missing = "Connector not found at: " + connector();
  // What counts is what the path leads to: a link to an executable file is accepted, while a
  // dangling link, a folder and a file without execute permission are reported just like a missing
  // bridge. The bare name "quillmesh" has no parent folder to look in.
  const Case cases[] = {
      {"no executable path", [](const fs::path&) {}, unexpected(std::string("Permission denied (os error 13)")),
       "Failed to get executable path: Permission denied (os error 13)"},
      {"path without a folder", [](const fs::path&) {}, std::string("quillmesh"), "Failed to get executable directory"},
      {"missing", [](const fs::path& bin) { fs::remove(bin / "qm_connector"); }, program, missing},
      {"present", [](const fs::path&) {}, program, ""},
      {"not executable", [](const fs::path& bin) { fs::permissions(bin / "qm_connector", fs::perms(0644)); }, program,
       missing},
      {"a folder", [](const fs::path& bin) {
         fs::remove(bin / "qm_connector");
         fs::create_directories(bin / "qm_connector");
       }, program, missing},
      {"dangling link", [](const fs::path& bin) {
         fs::remove(bin / "qm_connector");
         fs::create_symlink("gone", bin / "qm_connector");
       }, program, missing},
      {"link to the bridge", [](const fs::path& bin) {
         fs::rename(bin / "qm_connector", bin / "real_connector");
         fs::create_symlink("real_connector", bin / "qm_connector");
       }, program, ""},
  };
  const std::string existing = config_path();
  const std::string absent = (home() / "absent.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    write_file(bin() / "qm_connector", "#!/bin/sh\n", 0755);
    c.arrange(bin());
    platform_.executable = c.executable;
    write_file(existing, R"({"mcpServers": {}})");

    EXPECT_EQ(install(existing), c.error.empty() ? "ok" : c.error);
    // The second install aims at a file that does not exist, to show that a refused install does
    // not create one.
    EXPECT_EQ(install(absent), c.error.empty() ? "ok" : c.error);
    if (c.error.empty()) {
      // The entry names the path beside the program, not where a link leads.
      EXPECT_EQ(parsed(*read_file(existing))["mcpServers"]["quillmesh"]["command"], connector());
    } else {
      EXPECT_EQ(read_file(existing), R"({"mcpServers": {}})");
      EXPECT_FALSE(fs::exists(absent));
    }
    // The cases share this path, so it must be gone before the next one. Removing a file that is
    // not there is no error.
    fs::remove(absent);
  }
}

// A disk that fills up half-way through the write: the file-size limit
// makes the write fail with EFBIG once the temporary file reaches it.
TEST_F(ConnectorEditTest, AWriteThatFailsHalfWayLeavesTheOriginal) {
  const std::string path = config_path();
  const std::string before = R"({"mcpServers": {"other": {"command": "npx", "args": ["-y", "server"]}}})";
  write_file(path, before, 0640);
  // The limit and the signal setting apply to a whole process, and a lowered hard limit cannot be
  // raised again without privilege, so they are confined to a child.
  const auto reply = in_child([&] {
    // By default SIGXFSZ ends the process. Ignored, it lets write() return EFBIG, which the edit
    // can then report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes are less than the installed text, so the write is bound to hit the limit.
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    return install(path);
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Failed to write config file: File too large (os error 27)");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
  // The unfinished temporary file has to be removed after the failure too.
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::set<std::string>{"claude_desktop_config.json"});
}

// Permission bits mean nothing to root, so these run as an unprivileged user.
TEST_F(ConnectorEditTest, AFileThatCannotBeReadOrReplacedIsLeftAlone) {
  const std::string entry = json::to_compact(connector_entry(kClientId, connector()));
  const std::string before = R"({"mcpServers": {"other": {"command": "npx"}, "quillmesh": )" + entry + "}}";
  // The modes are set while the test still has access, and then both edits run in that state.
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    std::string error;  // of both install and uninstall
    bool hard_linked = false;  // a second name elsewhere: rewritten in place, with a copy beside it
  };
  const fs::path folder = home() / "locked";
  const fs::path path = folder / "settings.json";
  // Without its search bit (0600) a folder does not let a path through it be resolved, and
  // uninstall must not take that for a missing file. The 0444 case fails although the folder would
  // allow a rename over the file: write permission on the file itself is respected.
  const Case cases[] = {
      {"folder not searchable", 0600, 0644, "Failed to read config file: Permission denied (os error 13)"},
      {"file not readable", 0755, 0200, "Failed to read config file: Permission denied (os error 13)"},
      {"file read-only", 0755, 0444, "Failed to write config file: Permission denied (os error 13)"},
      // The file could be written in place, but its new text is written beside it.
      {"folder read-only", 0555, 0644,
       "Failed to write config file: cannot write beside " + path.string() + ": the folder is read-only"},
      {"hard-linked, folder read-only", 0555, 0644,
       "Failed to write config file: cannot write beside " + path.string() + ": the folder is read-only", true},
  };
  const fs::path second_name = home() / "second-name.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // The entry differs from what an install would write, so both edits must write.
    write_file(path, before + " ", c.file_mode);
    fs::remove(second_name);
    // The second name is outside the locked folder, so the check of that folder's names is not
    // affected.
    if (c.hard_linked) fs::create_hard_link(path, second_name);
    ASSERT_EQ(::chown(folder.c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    ASSERT_EQ(::chown(path.c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    platform_.executable = (bin() / "quillmesh").string();
    // Both edits run in one child and their results come back joined by a newline. The first must
    // leave the file as it was, or the second would start from something else.
    const auto reply = in_child([&] { return install(path.string()) + "\n" + uninstall(path.string()); }, true);
    // Restored before anything can end the test early: the checks below, the next case's
    // remove_all and the clean-up of the temporary folder need access to this folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (!reply) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*reply, c.error + "\n" + c.error);
    EXPECT_EQ(read_file(path), before + " ");
    EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
  }
}

TEST_F(ConnectorEditTest, AFolderThatCannotBeCreatedFailsTheInstall) {
  const fs::path parent = home() / "readonly";
  fs::create_directories(parent);
  // The folder is given to the unprivileged user, so it is the missing write bit of 0555 that
  // stops the install, not a foreign owner.
  ASSERT_EQ(::chown(parent.c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  const fs::path path = parent / "app" / "settings.json";
  const auto reply = in_child([&] { return install(path.string()); }, true);
  // Comes before the possible skip, so that the folder is writable again on either way out.
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  if (!reply) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(*reply, "Failed to create directory: Permission denied (os error 13)");
  // The install fails at the first missing folder, `app`, and leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(parent));
}

}  // namespace
}  // namespace qm::desktop::client_config
