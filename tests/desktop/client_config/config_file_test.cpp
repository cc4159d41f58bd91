// How an edit reads and replaces a configuration file: saves of the client
// application that come in the middle of an edit (through a descriptor it
// opened before the swap too), what an edit that died leaves, what of the
// file's identity survives, a folder moved away during the edit, and the
// size bound. Real files in a temporary folder; the edit's steps are where
// the tests change the file.
#include "desktop/client_config/config_file.hpp"

#include "core/crypto.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "support/support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace qm::desktop::client_config {
namespace {

using test::names_in;
using test::parsed;
using test::read_file;
using test::run_tool;
using test::stat_of;
using test::give_to_the_user;
using test::strict_edit;
using test::write_file;
namespace fs = std::filesystem;

// How the client application saves its file.
enum class Save { kInPlace, kByRename };

void save(const fs::path& path, std::string_view text, Save how) {
  if (how == Save::kInPlace) {
    // As Node's fs.writeFile does: truncate, then write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return;
  }
  const fs::path temporary = path.string() + ".saving";
  write_file(temporary, text);
  fs::rename(temporary, path);
}

// The first `size` bytes of a file (a sparse 1 GiB file is not read whole).
std::string head_of(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, bytes.data(), size, 0);
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "app"; }
  fs::path path() const { return folder() / "settings.json"; }

  // An edit that sets the root member `name` to true and counts its calls.
  ConfigEdit set_member(std::string name) {
    return [this, name](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
      ++edits_;
      json::Value tree = bytes ? parsed(*bytes) : json::Value::object();
      tree[name] = true;
      return std::optional<std::string>(json::to_pretty(tree));
    };
  }
  std::string outcome(const ConfigResult<void>& result) const { return result ? "ok" : result.error().message; }
  std::string edit(const EditOptions& options = {}) {
    return outcome(edit_config_file(path().string(), set_member("ours"), options));
  }

  qm::test::TempDir dir_;
  int edits_ = 0;
};

// The application saves once while our edit runs: the edit starts again from
// that save, so the save stays and our change lands on top of it.
TEST_F(ConfigFileTest, ASaveDuringTheEditIsKeptAndEditedOnTop) {
  struct Case {
    const char* name;
    EditStep at;
    Save how;
    bool hard_linked = false;
    bool missing = false;
  };
  const Case cases[] = {
      {"before the check, in place", EditStep::kChecking, Save::kInPlace},
      {"before the check, by rename", EditStep::kChecking, Save::kByRename},
      // Past the check: the file that the swap took out is not the one read, so the swap is undone.
      {"after the check, in place", EditStep::kReplacing, Save::kInPlace},
      {"after the check, by rename", EditStep::kReplacing, Save::kByRename},
      {"hard-linked, before the check, in place", EditStep::kChecking, Save::kInPlace, true},
      {"hard-linked, before the check, by rename", EditStep::kChecking, Save::kByRename, true},
      {"a new file appears", EditStep::kChecking, Save::kByRename, false, true},
  };
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove(second_name);
    fs::create_directories(folder());
    if (!c.missing) write_file(path(), R"({"a": 1})");
    if (c.hard_linked) fs::create_hard_link(path(), second_name);
    edits_ = 0;
    EditOptions options;
    bool saved = false;
    options.on_step = [&](EditStep step) {
      if (step != c.at || saved) return;
      saved = true;
      save(path(), R"({"a": 1, "saved": true})", c.how);
    };

    EXPECT_EQ(edit(options), "ok");
    EXPECT_EQ(edits_, 2);
    EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"a": 1, "saved": true, "ours": true})"));
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
    if (c.hard_linked && c.how == Save::kInPlace) {
      EXPECT_EQ(stat_of(second_name).st_ino, stat_of(path()).st_ino);
      EXPECT_EQ(read_file(second_name), read_file(path()));
    }
  }
}

TEST_F(ConfigFileTest, AFileThatKeepsChangingIsLeftWithItsLastSave) {
  for (const EditStep at : {EditStep::kChecking, EditStep::kReplacing}) {
    SCOPED_TRACE(static_cast<int>(at));
    write_file(path(), R"({"save": 0})");
    edits_ = 0;
    int saves = 0;
    std::string last;
    EditOptions options;
    options.on_step = [&](EditStep step) {
      if (step != at) return;
      last = "{\"save\": " + std::to_string(++saves) + "}";
      save(path(), last, Save::kByRename);
    };
    EXPECT_EQ(edit(options), "Failed to write config file: the file changed while it was being edited; try again");
    EXPECT_EQ(edits_, 1 + kEditRedos);
    EXPECT_EQ(read_file(path()), last);
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
  }
}

// Until the new text is put in place, only files without a name exist: an
// edit that dies then leaves nothing. What does carry a name, and holds
// what, at the check and at the last step before the swap or the write.
TEST_F(ConfigFileTest, WhatCarriesOurNameBesideTheFileWhileItIsEdited) {
  struct Case {
    const char* name;
    bool unnamed_temporaries;
    bool exists;
    bool hard_linked;
    EditStep last;                            // the last step before the new text is put in place
    std::multiset<std::string> at_check;      // the kinds of the names in the folder at the check
    std::multiset<std::string> at_last_step;  // and at `last`
  };
  const Case cases[] = {
      {"new file", true, false, false, EditStep::kReplacing, {}, {}},
      {"new file, named temporaries", false, false, false, EditStep::kReplacing, {"temporary"}, {"temporary"}},
      // Named just before the swap, after the look for writers.
      {"one name", true, true, false, EditStep::kSwapping, {"file"}, {"file"}},
      {"one name, named temporaries", false, true, false, EditStep::kSwapping, {"file"}, {"file", "temporary"}},
      {"hard-linked", true, true, true, EditStep::kWriting, {"file"}, {"copy", "file"}},
      {"hard-linked, named temporaries", false, true, true, EditStep::kWriting, {"file"}, {"copy", "file"}},
  };
  const std::string old_text = R"({"a": 1})";
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string new_text = json::to_pretty(parsed(c.exists ? R"({"a": 1, "ours": true})" : R"({"ours": true})"));
    fs::remove_all(folder());
    fs::remove(second_name);
    fs::create_directories(folder());
    if (c.exists) write_file(path(), old_text);
    if (c.hard_linked) fs::create_hard_link(path(), second_name);
    const ino_t inode = c.exists ? stat_of(path()).st_ino : 0;

    // While a hard-linked file is written, its lease keeps every open out,
    // this process's own too: only its name is looked at then.
    const auto kinds_now = [&](bool file_open_to_us) {
      std::multiset<std::string> kinds;
      for (const auto& name : names_in(folder())) {
        if (name == "settings.json") {
          kinds.insert("file");
          if (file_open_to_us) {
            EXPECT_EQ(read_file(path()), old_text);
          }
          continue;
        }
        const auto bytes = read_file(folder() / name);
        if (name.starts_with(".settings.json.qm-edit-")) {
          kinds.insert("temporary");
          EXPECT_EQ(bytes, new_text);
        } else if (name == ".settings.json.qm-copy-" + std::to_string(inode) + "-" + std::to_string(old_text.size()) +
                               "-" + sha256_hex(new_text).substr(0, 16)) {
          kinds.insert("copy");
          EXPECT_EQ(bytes, old_text + new_text);
        } else {
          ADD_FAILURE() << "unexpected " << name;
        }
      }
      return kinds;
    };
    std::map<EditStep, std::multiset<std::string>> seen;
    EditOptions options;
    options.unnamed_temporaries = c.unnamed_temporaries;
    options.on_step = [&](EditStep step) {
      if ((step == EditStep::kChecking || step == c.last) && !seen.contains(step)) {
        seen[step] = kinds_now(step != EditStep::kWriting);
      }
    };
    EXPECT_EQ(edit(options), "ok");
    EXPECT_EQ(seen[EditStep::kChecking], c.at_check);
    EXPECT_EQ(seen[c.last], c.at_last_step);
    EXPECT_EQ(read_file(path()), new_text);
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
    if (c.hard_linked) {
      EXPECT_EQ(stat_of(path()).st_ino, inode);
    }
  }
}

// What an edit that died left: the next edit of the file removes it, and
// first writes a copy's old bytes back over a hard-linked file where the
// write was cut short, and only there.
TEST_F(ConfigFileTest, AnEditThatDiedIsClearedUpByTheNext) {
  const std::string old_text = R"({"a": 1, "env": {"API_KEY": "sk-old-secret"}})";
  const std::string new_text = R"({"a": 1, "env": {"API_KEY": "sk-new-secret"}, "b": 2})";
  const std::string hash = sha256_hex(new_text).substr(0, 16);
  // Our write cut short: the new text up to a point, the old bytes after it.
  const auto cut_at = [&](std::size_t at) { return new_text.substr(0, at) + old_text.substr(at); };
  const std::size_t in_the_key = old_text.find("old") + 1;
  const std::string copy = ".settings.json.qm-copy-{ino}-" + std::to_string(old_text.size()) + "-" + hash;
  const std::string older_copy = ".settings.json.qm-copy-{ino}-" + hash;  // an older build's: the old bytes only
  const std::string saved = R"({"a": 1, "env": {"API_KEY": "sk-old-secret"}, "saved": true})";
  // Saves whose sizes lie between the old and the new text's, as a cut write's do.
  const std::string jsonc_save = R"({"a": 1, /**/"env": {"API_KEY": "sk-old-secret"}})";
  const std::string comma_save = R"({"a": 1, "env": {"API_KEY": "sk-old-secret"},})";
  struct Case {
    const char* name;
    std::string file;                      // the file's bytes after the crash
    std::optional<std::string> leftover;   // the name of ours it left ({ino}: the file's inode)
    std::string leftover_bytes;
    std::string edited_from;               // what the next edit must start from
  };
  const Case cases[] = {
      {"a temporary", old_text, ".settings.json.qm-edit-Ab12Cd", old_text, old_text},
      {"a copy, the file not yet touched", old_text, copy, old_text + new_text, old_text},
      {"a copy, the file rewritten", new_text, copy, old_text + new_text, new_text},
      {"a copy, the file cut short", cut_at(6), copy, old_text + new_text, old_text},
      // "sk-nld-secret": JSON still, and ours to undo.
      {"a copy, the file cut short into JSON", cut_at(in_the_key), copy, old_text + new_text, old_text},
      {"a copy, the file cut short past the old size", new_text.substr(0, old_text.size() + 3), copy,
       old_text + new_text, old_text},
      // The client application saved in place since: its save stays, in
      // whatever form it wrote it, strict JSON or not.
      {"a copy, a save since", saved, copy, old_text + new_text, saved},
      {"a copy, a save since of the old size", R"({"a": 3, "env": {"API_KEY": "sk-old-secret"}})", copy,
       old_text + new_text, R"({"a": 3, "env": {"API_KEY": "sk-old-secret"}})"},
      {"a copy, a save since in JSON with comments", jsonc_save, copy, old_text + new_text, jsonc_save},
      {"a copy, a save since with a byte-order mark", "\xEF\xBB\xBF" + old_text, copy, old_text + new_text,
       "\xEF\xBB\xBF" + old_text},
      {"a copy, a save since with a trailing comma", comma_save, copy, old_text + new_text, comma_save},
      {"a copy, a save since that emptied the file", "", copy, old_text + new_text, ""},
      // An older build's copy does not say what the new text was: nothing
      // shows the file to be our cut write, so it stays.
      {"an older copy, the file cut short", cut_at(6), older_copy, old_text, cut_at(6)},
      {"an older copy, a save since", saved, older_copy, old_text, saved},
      // Bytes that do not agree with the name are no copy of ours: nothing is written back.
      {"a copy that does not match its name", cut_at(6), copy, old_text + new_text + "x", cut_at(6)},
      // Another inode at the path: the file the copy was for was replaced since.
      {"a copy of a file replaced since", R"({"b": 3})",
       ".settings.json.qm-copy-1-" + std::to_string(old_text.size()) + "-" + hash, old_text + new_text, R"({"b": 3})"},
      {"none", old_text, std::nullopt, "", old_text},
  };
  // Names that are not ours stay.
  const std::set<std::string> others = {".settings.json.bak", ".settings.json.Ab12Cd", "other.json",
                                        ".other.json.qm-edit-Ab12Cd"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    write_file(path(), c.file);
    for (const auto& name : others) write_file(folder() / name, old_text);
    if (c.leftover) {
      std::string name = *c.leftover;
      if (const auto at = name.find("{ino}"); at != std::string::npos) {
        name.replace(at, 5, std::to_string(stat_of(path()).st_ino));
      }
      write_file(folder() / name, c.leftover_bytes, 0600);
    }
    // The edit sees what the clear-up left; a text that is no JSON it leaves alone.
    ConfigEdit edit = [&](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
      EXPECT_EQ(bytes, c.edited_from);
      if (!json::parse(bytes.value_or(""))) return std::optional<std::string>();
      return set_member("ours")(bytes);
    };
    EXPECT_EQ(outcome(edit_config_file(path().string(), edit)), "ok");
    if (json::parse(c.edited_from)) {
      json::Value expected = parsed(c.edited_from);
      expected["ours"] = true;
      EXPECT_EQ(parsed(read_file(path()).value_or("")), expected);
    } else {
      EXPECT_EQ(read_file(path()), c.edited_from);
    }
    auto names = others;
    names.insert("settings.json");
    EXPECT_EQ(names_in(folder()), names);
  }
}

// The rewritten file keeps what it carried besides its bytes: the user's
// extended attributes, its ACL, its other names.
TEST_F(ConfigFileTest, TheFileKeepsItsAttributesItsAclAndItsOtherNames) {
  write_file(path(), R"({"a": 1})", 0640);
  const std::string file = path().string();
  if (!run_tool({"setfattr", "-n", "user.note", "-v", "keep me", file}) ||
      !run_tool({"setfattr", "-n", "user.empty", file}) || !run_tool({"setfacl", "-m", "u:65534:rw,g::r", file})) {
    GTEST_SKIP() << "no user extended attributes or ACLs on this file system (or no setfattr, setfacl)";
  }
  const auto attributes = [&] { return run_tool({"getfattr", "--absolute-names", "-d", file}).value_or("none"); };
  const auto acl = [&] { return run_tool({"getfacl", "--absolute-names", "--numeric", file}).value_or("none"); };
  const std::string attributes_before = attributes();
  const std::string acl_before = acl();
  EXPECT_NE(attributes_before.find("user.note=\"keep me\""), std::string::npos) << attributes_before;
  EXPECT_NE(acl_before.find("user:65534:rw-"), std::string::npos) << acl_before;
  const mode_t mode = stat_of(path()).st_mode & 07777;

  EXPECT_EQ(edit(), "ok");
  EXPECT_EQ(attributes(), attributes_before);
  EXPECT_EQ(acl(), acl_before);
  EXPECT_EQ(stat_of(path()).st_mode & 07777, mode);
  EXPECT_EQ(parsed(read_file(path()).value_or(""))["ours"], true);

  // A file without an ACL gets none from its folder's default ACL.
  fs::remove(path());
  write_file(path(), R"({"a": 1})", 0640);
  ASSERT_TRUE(run_tool({"setfacl", "-d", "-m", "u:65534:rwx", folder().string()}));
  const std::string plain = acl();
  EXPECT_EQ(plain.find("user:65534"), std::string::npos) << plain;
  EXPECT_EQ(edit(), "ok");
  EXPECT_EQ(acl(), plain);
  EXPECT_EQ(stat_of(path()).st_mode & 07777, 0640u);

  // Every name of a hard-linked file sees the edit: its inode stays.
  const fs::path second_name = dir_.path() / "elsewhere" / "settings.json";
  fs::create_directories(second_name.parent_path());
  fs::create_hard_link(path(), second_name);
  const ino_t inode = stat_of(path()).st_ino;
  ASSERT_EQ(outcome(edit_config_file(file, set_member("second"))), "ok");
  EXPECT_EQ(stat_of(path()).st_ino, inode);
  EXPECT_EQ(stat_of(path()).st_nlink, 2u);
  EXPECT_EQ(read_file(second_name), read_file(path()));
  EXPECT_EQ(parsed(read_file(second_name).value_or(""))["second"], true);
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
}

// The groups the user database gives a user.
std::vector<gid_t> groups_of(const passwd& user) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) return {};
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// One user's file that the members of its group may write, edited by
// another user: a member of that group, or one who may write it as one of
// the others or through an ACL entry. The file that replaces it is the
// editing user's (only root may give a file away), with the old group
// where that user is a member of it and the old mode; where its owner, or
// the members of its group, could then no longer write it, the edit is
// refused, saying why, and nothing changes. A hard-linked file, written in
// place, keeps its owner and group, or is not written at all. Whatever the
// edit did, the owner can still write the file.
TEST_F(ConfigFileTest, AGroupSharedFileStaysWritableByWhoeverCouldWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of two users";
  // The owner: a user of the system whose own group "adm" does not hold; the editor: nobody.
  const passwd* daemon_user = ::getpwnam("daemon");
  const group* adm = ::getgrnam("adm");
  if (daemon_user == nullptr || adm == nullptr || ::getpwuid(test::unprivileged_uid()) == nullptr ||
      ::getgrgid(test::unprivileged_gid()) == nullptr) {
    GTEST_SKIP() << "no users daemon and nobody, or no groups adm and nobody's, here";
  }
  const uid_t owner = daemon_user->pw_uid;
  const gid_t own_group = daemon_user->pw_gid;
  const gid_t other_group = adm->gr_gid;
  const std::vector<gid_t> owner_groups = groups_of(*daemon_user);
  if (std::find(owner_groups.begin(), owner_groups.end(), other_group) != owner_groups.end()) {
    GTEST_SKIP() << "daemon is a member of adm here";
  }
  const std::string owner_name = daemon_user->pw_name;
  const std::string own_group_name = ::getgrgid(own_group) ? ::getgrgid(own_group)->gr_name : "";
  const std::string editor_name = ::getpwuid(test::unprivileged_uid())->pw_name;
  const std::string editor_names = editor_name + ":" + ::getgrgid(test::unprivileged_gid())->gr_name;
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    std::vector<gid_t> editor_groups;
    std::string acl;  // setfacl -m, when not empty
    bool hard_linked;
    std::string outcome;
    std::string after;  // owner:group mode, as numbers
  };
  const std::string before = R"({"a": 1})";
  const std::string refused = "Failed to write config file: " + path().string() + " belongs to " + owner_name + ":";
  const auto ids = [](uid_t u, gid_t g, mode_t m) { return fmt::format("{}:{} {:o}", u, g, m); };
  const uid_t editor = test::unprivileged_uid();
  const gid_t editor_group = test::unprivileged_gid();
  const Case cases[] = {
      {"the owner in the group", own_group, 0664, {own_group}, "", false, "ok", ids(editor, own_group, 0664)},
      {"the owner outside the group", other_group, 0664, {other_group}, "", false,
       refused + "adm, and the file that replaces it would be " + editor_name + ":adm, which " + owner_name +
           " could no longer write; edit it as " + owner_name + " or as root",
       ids(owner, other_group, 0664)},
      {"the owner outside the group, named in the ACL", other_group, 0664, {other_group}, "u:" + owner_name + ":rw",
       false, "ok", ids(editor, other_group, 0664)},
      {"the editor outside the group, the file writable by all", own_group, 0666, {}, "", false, "ok",
       ids(editor, editor_group, 0666)},
      {"the editor outside the group, named in the ACL", own_group, 0664, {}, "u:" + editor_name + ":rw", false,
       refused + own_group_name + ", and the file that replaces it would be " + editor_names +
           ", which " + owner_name + " could no longer write; edit it as " + owner_name + " or as root",
       ids(owner, own_group, 0664)},
      {"hard-linked, the owner in the group", own_group, 0664, {own_group}, "", true,
       "Failed to write config file: " + path().string() +
           " has other names (hard links) and is rewritten in place, but only its owner can keep other programs out "
           "of it meanwhile",
       ids(owner, own_group, 0664)},
  };
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove(second_name);
    write_file(path(), before, c.mode);
    if (c.hard_linked) fs::create_hard_link(path(), second_name);
    ASSERT_EQ(::chown(folder().c_str(), owner, c.group), 0);
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    ASSERT_EQ(::chown(path().c_str(), owner, c.group), 0);
    ASSERT_EQ(::chmod(path().c_str(), c.mode), 0);
    if (!c.acl.empty() && !run_tool({"setfacl", "-m", c.acl, path().string()})) {
      std::cout << "  skipped: " << c.name << ": no ACLs here (or no setfacl)\n";
      continue;
    }
    const ino_t inode = stat_of(path()).st_ino;
    const auto edited = test::in_child_as({editor, editor_group, c.editor_groups}, [&] { return edit(); });
    ASSERT_TRUE(edited) << "cannot run as nobody";
    EXPECT_EQ(*edited, c.outcome);
    const struct stat after = stat_of(path());
    EXPECT_EQ(ids(after.st_uid, after.st_gid, after.st_mode & 07777), c.after);
    if (c.outcome == "ok") {
      EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"a": 1, "ours": true})"));
    } else {
      EXPECT_EQ(read_file(path()), before);
      EXPECT_EQ(after.st_ino, inode);
    }
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
    // Its owner still writes it.
    const auto owner_writes = test::in_child_as({owner, own_group, owner_groups}, [&] {
      const int fd = ::open(path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const bool opened = fd >= 0;
      if (opened) ::close(fd);
      return std::string(opened ? "writes" : "cannot write");
    });
    EXPECT_EQ(owner_writes.value_or("(no child)"), "writes");
  }
}

// The user changes the file's mode, owner, attributes or ACL, or gives it one
// more name, while an edit runs, before its check or between the check and
// the swap (or the in-place write): the change stays, with the edit on top
// (every name of the file sees it).
TEST_F(ConfigFileTest, AChangeOfModeOwnerAttributesOrAclDuringTheEditIsKept) {
  const auto tool = [](std::vector<std::string> args) {
    return [args](const fs::path& file) {
      auto with_file = args;
      with_file.push_back(file.string());
      return run_tool(with_file).has_value();
    };
  };
  const fs::path linked = dir_.path() / "linked-meanwhile.json";
  struct Change {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: not possible here
  };
  const Change changes[] = {
      {"chmod 0444", [](const fs::path& file) { return ::chmod(file.c_str(), 0444) == 0; }},
      {"chmod 0600", [](const fs::path& file) { return ::chmod(file.c_str(), 0600) == 0; }},
      {"chown", [](const fs::path& file) { return ::geteuid() == 0 && ::chown(file.c_str(), 65534, 65534) == 0; }},
      {"an attribute set", tool({"setfattr", "-n", "user.note", "-v", "changed"})},
      {"an attribute removed", tool({"setfattr", "-x", "user.keep"})},
      {"an ACL entry added", tool({"setfacl", "-m", "u:65534:r"})},
      {"a hard link made", [&](const fs::path& file) { return ::link(file.c_str(), linked.c_str()) == 0; }},
  };
  // Everything of the file but its bytes, as the tools show it.
  const auto identity = [](const fs::path& file) {
    const struct stat status = stat_of(file);
    return fmt::format("{:o} {}:{} {} names\n", status.st_mode & 07777, status.st_uid, status.st_gid, status.st_nlink) +
           run_tool({"getfattr", "--absolute-names", "-d", "-m", "^user\\.", file.string()}).value_or("no getfattr") +
           run_tool({"getfacl", "--absolute-names", "--numeric", file.string()}).value_or("no getfacl");
  };
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const auto& change : changes) {
    for (const EditStep at : {EditStep::kChecking, EditStep::kReplacing}) {
      for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", change.name, at == EditStep::kChecking ? "before the check" : "after it",
                                 hard_linked ? "hard-linked" : "one name"));
        fs::remove_all(folder());
        fs::remove(second_name);
        fs::remove(linked);
        write_file(path(), R"({"a": 1})", 0640);
        if (!run_tool({"setfattr", "-n", "user.keep", "-v", "me", path().string()})) {
          GTEST_SKIP() << "no user extended attributes on this file system (or no setfattr)";
        }
        if (hard_linked) fs::create_hard_link(path(), second_name);
        const std::string before = identity(path());
        std::optional<std::string> changed;
        bool made = true;
        edits_ = 0;
        EditOptions options;
        options.on_step = [&](EditStep step) {
          if (step != at || changed) return;
          made = change.make(path());
          changed = identity(path());
        };
        EXPECT_EQ(edit(options), "ok");
        if (!made) {
          std::cout << "  skipped: " << change.name << " cannot be made here\n";
          continue;
        }
        ASSERT_TRUE(changed);
        EXPECT_NE(*changed, before);
        EXPECT_EQ(identity(path()), *changed);
        EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"a": 1, "ours": true})"));
        EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
        // A new file in its place takes the identity as it is now: the edit is done again.
        if (!hard_linked) {
          EXPECT_EQ(edits_, 2);
        } else {
          EXPECT_EQ(stat_of(second_name).st_ino, stat_of(path()).st_ino);
        }
        if (fs::exists(linked)) {
          EXPECT_EQ(stat_of(linked).st_ino, stat_of(path()).st_ino);
          EXPECT_EQ(read_file(linked), read_file(path()));
        }
      }
    }
  }
}

// As a user other than root, a file made read-only while the edit runs is not written.
TEST_F(ConfigFileTest, AFileMadeReadOnlyDuringTheEditIsLeftAlone) {
  for (const EditStep at : {EditStep::kChecking, EditStep::kReplacing}) {
    SCOPED_TRACE(at == EditStep::kChecking ? "before the check" : "after it");
    fs::remove_all(folder());
    write_file(path(), R"({"a": 1})", 0644);
    ASSERT_EQ(::chown(folder().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    ASSERT_EQ(::chown(path().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    const auto reply = test::in_child(
        [&] {
          EditOptions options;
          bool changed = false;
          options.on_step = [&](EditStep step) {
            if (step != at || changed) return;
            changed = true;
            ::chmod(path().c_str(), 0444);
          };
          return edit(options);
        },
        true);
    if (!reply) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*reply, "Failed to write config file: Permission denied (os error 13)");
    EXPECT_EQ(read_file(path()), R"({"a": 1})");
    EXPECT_EQ(stat_of(path()).st_mode & 07777, 0444u);
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
  }
}

// Neither a read nor a write goes past 16 MiB, so whatever an edit wrote
// reads again.
TEST_F(ConfigFileTest, NoFileLargerThan16MiBIsReadOrWritten) {
  const std::string too_large = "Failed to read config file: the file is larger than 16 MiB";
  const std::string result_too_large = "Failed to write config file: the result would be larger than 16 MiB";
  const auto json_of_size = [](std::size_t size) {
    const std::string head = "{\"pad\": \"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  constexpr std::size_t kBound = std::size_t{16} << 20;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string read;  // empty: it reads
    std::optional<std::size_t> result;  // the size the edit writes; none: the set_member edit
    std::string edited;  // empty: the edit succeeds
  };
  const Case cases[] = {
      {"a result of exactly 16 MiB", [&](const fs::path& p) { write_file(p, "{}"); }, "", kBound, ""},
      {"a result one byte larger", [&](const fs::path& p) { write_file(p, "{}"); }, "", kBound + 1, result_too_large},
      {"a new file one byte larger", [](const fs::path&) {}, "", kBound + 1, result_too_large},
      // Any change makes it larger.
      {"a file of exactly 16 MiB", [&](const fs::path& p) { write_file(p, json_of_size(kBound)); }, "", std::nullopt,
       result_too_large},
      {"a file one byte larger", [&](const fs::path& p) { write_file(p, json_of_size(kBound + 1)); }, too_large,
       std::nullopt, too_large},
      // Sparse: nothing of it may be read.
      {"1 GiB", [](const fs::path& p) {
         write_file(p, "{}");
         fs::resize_file(p, std::uintmax_t{1} << 30);
       }, too_large, std::nullopt, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(path());
    const bool existed = fs::exists(path());
    const auto size = existed ? fs::file_size(path()) : 0;
    const auto digest = existed ? sha256_hex(head_of(path(), 1 << 20)) : "";
    const auto read = read_config_bytes(path().string());
    EXPECT_EQ(read ? "ok" : read.error().message, c.read.empty() ? "ok" : c.read);
    edits_ = 0;
    const std::string written = c.result ? json_of_size(*c.result) : "";
    const std::string outcome =
        c.result ? this->outcome(edit_config_file(path().string(), [&](const std::optional<std::string>&) {
          ++edits_;
          return ConfigResult<std::optional<std::string>>(std::optional<std::string>(written));
        }))
                 : edit();
    EXPECT_EQ(outcome, c.edited.empty() ? "ok" : c.edited);
    EXPECT_EQ(edits_, c.read.empty() ? 1 : 0);
    if (c.edited.empty()) {
      EXPECT_EQ(read_config_bytes(path().string()).value_or(std::nullopt), written);
    } else if (existed) {
      EXPECT_EQ(fs::file_size(path()), size);
      EXPECT_EQ(sha256_hex(head_of(path(), 1 << 20)), digest);
    }
    EXPECT_EQ(names_in(folder()), existed || c.edited.empty() ? std::set<std::string>{"settings.json"}
                                                              : std::set<std::string>{});
  }
}

// The message of an edit given up on the application that holds the file.
std::string held_by(const test::HoldingApplication& application, const fs::path& file) {
  return fmt::format("Failed to write config file: another program (\"{}\", PID {}) has {} open for writing; close "
                     "it and try again",
                     test::program_name(application.pid()), application.pid(), file.string());
}

// The program that holds the file is named in the answer as /proc shows its
// name, which that program chose: quoted, with whatever could move the
// terminal, hide text or end the name early escaped, so that no name reads
// as part of the sentence.
TEST_F(ConfigFileTest, TheProgramThatHoldsTheFileIsNamedQuotedAndEscaped) {
  struct Case {
    std::string program;
    std::string shown;
  };
  const Case cases[] = {
      {"code", R"("code")"},
      {"vim, PID 1) has", R"("vim, PID 1) has")"},
      {"\x1b[2J\x1b]0;x\x07", R"("\u{1b}[2J\u{1b}]0;x\u{7}")"},
      {"a\tb\rc\x7f", R"("a\tb\rc\u{7f}")"},
      {"say \"hi\" \\o", R"("say \"hi\" \\o")"},
      {"\xe2\x80\xae" "exe.json", R"("\u{202e}exe.json")"},  // right-to-left override
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    write_file(path(), R"({"a": 1})");
    test::HoldingApplication application(path(), R"({"a": 1})", true, c.program);
    ASSERT_TRUE(application.opened());
    ASSERT_EQ(test::program_name(application.pid()), c.program);
    EditOptions options;
    options.writers_bound = std::chrono::milliseconds(100);
    EXPECT_EQ(edit(options), fmt::format("Failed to write config file: another program ({}, PID {}) has {} open for "
                                         "writing; close it and try again",
                                         c.shown, application.pid(), path().string()));
  }
}

// An application that holds the file open for writing, from before the
// edit, from just before the swap (when it would write into the file that
// the swap took out, which no name reaches), or opening it while the swap
// keeps writers off the file (its open then waits until the file taken out
// is back at its name): the edit waits for it with the file at its name. A
// save it makes and closes meanwhile is kept and edited on top; one that it
// still holds open when the wait ends stays in the file at its name, and the
// edit fails, naming the program and the file. Both ways of knowing (a
// lease, and the open descriptors under /proc, which an unprivileged user
// falls back on for a file of another owner), as root and as an
// unprivileged user.
TEST_F(ConfigFileTest, ASaveThroughADescriptorOpenedBeforeTheSwapIsKept) {
  struct Case {
    const char* name;
    bool leases;
    bool closes;         // while the edit waits; else it holds the file past the wait
    bool unprivileged;
    bool others = false;  // the file belongs to root, open to all: no lease for the user
  };
  const Case cases[] = {
      {"a lease, closed meanwhile", true, true, false},
      {"a lease, held open", true, false, false},
      {"the descriptors, closed meanwhile", false, true, false},
      {"the descriptors, held open", false, false, false},
      {"a lease, closed meanwhile, as a user", true, true, true},
      {"a lease, held open, as a user", true, false, true},
      {"another's file, closed meanwhile, as a user", true, true, true, true},
      {"another's file, held open, as a user", true, false, true, true},
  };
  enum class Opened { kBeforeTheEdit, kBeforeTheSwap, kDuringTheSwap };
  const std::string before = R"({"a": 1})";
  const std::string saved = R"({"a": 1, "saved": true})";
  for (const auto& c : cases) {
    for (const Opened when : {Opened::kBeforeTheEdit, Opened::kBeforeTheSwap, Opened::kDuringTheSwap}) {
      const bool leased = c.leases && !(c.unprivileged && c.others);
      SCOPED_TRACE(fmt::format("{}, opened {}", c.name,
                               when == Opened::kBeforeTheEdit   ? "before the edit"
                               : when == Opened::kBeforeTheSwap ? "just before the swap"
                                                                : "during the swap"));
      fs::remove_all(folder());
      write_file(path(), before, c.others ? 0666 : 0644);
      if (c.unprivileged) {
        ASSERT_EQ(::chown(folder().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
        if (!c.others) {
          ASSERT_EQ(::chown(path().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
        }
      }
      const ino_t inode = stat_of(path()).st_ino;
      edits_ = 0;
      const auto run = [&]() -> std::string {
        std::optional<test::HoldingApplication> application;
        if (when == Opened::kBeforeTheEdit) application.emplace(path(), saved);
        EditOptions options;
        options.leases = c.leases;
        if (!c.closes) options.writers_bound = std::chrono::milliseconds(300);
        int waits = 0;
        options.on_step = [&](EditStep step) {
          if (application) {
            if (step != EditStep::kWaiting || waits++ > 0) return;
            application->wait_opened();
            application->save();
            if (c.closes) application->close();
            return;
          }
          if (step == EditStep::kReplacing && when == Opened::kBeforeTheSwap) application.emplace(path(), saved);
          if (step == EditStep::kSwapping && when == Opened::kDuringTheSwap) {
            // Its open waits on the lease that keeps writers off; where none does, it goes through.
            application.emplace(path(), saved, !leased);
            if (leased) qm::test::wait_until([&] { return test::lease_breaking(path()); }, "the open waiting");
          }
        };
        std::string outcome = edit(options);
        const struct stat status = stat_of(path());
        const std::string held = application ? held_by(*application, path()) : "(no application)";
        // Edited again on top of the save: how often depends on when the waiting open went on.
        const std::string edits = outcome == "ok" ? (edits_ >= 2 ? "; edited again" : "; edited once") : "";
        return fmt::format("{}; opened {}; waited {}{}; {}; same file {}; {}", outcome == held ? "held" : outcome,
                           application && application->opened(), waits > 0, edits,
                           read_file(path()).value_or("(none)"), status.st_ino == inode,
                           fmt::join(names_in(folder()), " "));
      };
      const std::optional<std::string> got = c.unprivileged ? test::in_child(run, true) : run();
      if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
      const std::string expected =
          c.closes ? fmt::format("ok; opened true; waited true; edited again; {}; same file false; settings.json",
                                 json::to_pretty(parsed(R"({"a": 1, "saved": true, "ours": true})")))
                   : fmt::format("held; opened true; waited true; {}; same file true; settings.json", saved);
      EXPECT_EQ(*got, expected);
    }
  }
}

// Sets or clears the immutable flag of a file (root only); whether it could.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Where no lease keeps writers off the file, a save lands in the file that
// the swap took out, and the swap cannot be undone: nothing that may hold
// the save is removed, and the failure says where it is. The undoing fails because the folder was made read-only
// meanwhile (as a user), or because the new file at the name was made
// immutable (as root: the name that holds the save could still be removed).
TEST_F(ConfigFileTest, AFailedSwapBackRemovesNothingThatMayHoldASave) {
  const std::string saved = R"({"a": 1, "saved": true})";
  for (const bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "the new file immutable" : "the folder read-only");
    fs::remove_all(folder());
    write_file(path(), R"({"a": 1})");
    ASSERT_EQ(::chown(folder().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    ASSERT_EQ(::chown(path().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    bool could = true;
    const auto run = [&] {
      std::string taken_out;
      EditOptions options;
      // Where a lease keeps writers off, the file taken out is gone by then.
      options.leases = false;
      options.on_step = [&](EditStep step) {
        if (step != EditStep::kSwapped || !taken_out.empty()) return;
        for (const auto& name : names_in(folder())) {
          if (name.starts_with(".settings.json.qm-edit-")) taken_out = name;
        }
        save(folder() / taken_out, saved, Save::kInPlace);
        could = immutable ? set_immutable(path(), true) : ::chmod(folder().c_str(), 0555) == 0;
      };
      const std::string outcome = edit(options);
      if (immutable) set_immutable(path(), false);
      ::chmod(folder().c_str(), 0755);
      return fmt::format("{}\n{}\n{}", outcome, taken_out, read_file(folder() / taken_out).value_or("(gone)"));
    };
    const auto reply = immutable ? std::optional<std::string>(run()) : test::in_child(run, true);
    if (!reply) GTEST_SKIP() << "cannot run as an unprivileged user";
    if (immutable && !could) {
      std::cout << "  skipped: no immutable files here\n";
      continue;
    }
    const auto lines = split(*reply, '\n');
    ASSERT_EQ(lines.size(), 3u) << *reply;
    const std::string fault = immutable ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
    EXPECT_EQ(lines[0], "Failed to write config file: " + fault + "; what the file held before is kept at " +
                            folder().string() + "/" + std::string(lines[1]));
    EXPECT_EQ(lines[2], saved);
  }
}

// A folder renamed away and replaced by another while the edit is held at
// one of its steps: whatever the edit made beside the file went with the
// folder and is removed there, and the edit is done on the file that the
// path leads to now.
TEST_F(ConfigFileTest, AFolderMovedDuringTheEditKeepsNothingOfOurs) {
  enum class Kind { kOneName, kNamedTemporary, kHardLinked, kNewFile };
  struct Case {
    const char* name;
    Kind kind;
    EditStep at;
    std::optional<std::string> moved_file;  // what the moved folder's file holds after
    bool leases = true;
  };
  const std::string before = R"({"a": 1})";
  const std::string edited_before = json::to_pretty(parsed(R"({"a": 1, "ours": true})"));
  const Case cases[] = {
      {"one name, before the check", Kind::kOneName, EditStep::kChecking, before},
      {"one name, after the check", Kind::kOneName, EditStep::kReplacing, before},
      {"one name, just before the swap", Kind::kOneName, EditStep::kSwapping, before},
      // Swapped already: the edit is done again where the path leads.
      {"one name, after the swap", Kind::kOneName, EditStep::kSwapped, edited_before},
      // Without a lease the file taken out is looked at first, by its name in the moved folder.
      {"one name, after the swap, no lease", Kind::kOneName, EditStep::kSwapped, before, false},
      {"named temporaries, before the check", Kind::kNamedTemporary, EditStep::kChecking, before},
      {"named temporaries, just before the swap", Kind::kNamedTemporary, EditStep::kSwapping, before},
      {"named temporaries, after the swap, no lease", Kind::kNamedTemporary, EditStep::kSwapped, before, false},
      {"hard-linked, before the check", Kind::kHardLinked, EditStep::kChecking, before},
      {"hard-linked, after the check", Kind::kHardLinked, EditStep::kReplacing, before},
      // Written in place already: the edit is done again where the path leads.
      {"hard-linked, just before the truncation", Kind::kHardLinked, EditStep::kTruncating, edited_before},
      {"a new file, before it is linked", Kind::kNewFile, EditStep::kChecking, std::nullopt},
  };
  const fs::path moved = dir_.path() / "moved-away";
  const fs::path second_name = dir_.path() / "second-name.json";
  // Every name of ours anywhere under the test's folder.
  const auto ours_anywhere = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path().filename().string().find(kArtefactTag) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(moved);
    fs::remove(second_name);
    fs::create_directories(folder());
    if (c.kind != Kind::kNewFile) write_file(path(), before);
    if (c.kind == Kind::kHardLinked) fs::create_hard_link(path(), second_name);
    EditOptions options;
    options.unnamed_temporaries = c.kind != Kind::kNamedTemporary;
    options.leases = c.leases;
    bool held = false;
    options.on_step = [&](EditStep step) {
      if (step != c.at || held) return;
      held = true;
      fs::rename(folder(), moved);
      write_file(path(), R"({"b": 2})");
    };
    EXPECT_EQ(edit(options), "ok");
    EXPECT_TRUE(held);
    EXPECT_EQ(ours_anywhere(), std::vector<std::string>{});
    EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"b": 2, "ours": true})"));
    EXPECT_EQ(read_file(moved / path().filename()), c.moved_file);
  }
}

// A reading that the edit cannot use, of a file that another program is in
// the middle of saving (truncated, not yet written), is read again once the
// save is whole; a file that stays as it is keeps its failure.
TEST_F(ConfigFileTest, AReadingOfAFileStillBeingSavedIsReadAgain) {
  const std::string saved = R"({"a": 1, "saved": true})";
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "the save finishes" : "the file stays empty");
    write_file(path(), "");
    int reads = 0;
    const ConfigEdit strict = [&](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
      // The other program writes its save while the first reading is looked at.
      if (reads++ == 0 && finished) save(path(), saved, Save::kInPlace);
      if (!json::parse(bytes.value_or(""))) return unexpected(ConfigError{"Failed to parse config: not JSON"});
      return set_member("ours")(bytes);
    };
    const std::string outcome = this->outcome(edit_config_file(path().string(), strict));
    if (finished) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_EQ(reads, 2);
      EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"a": 1, "saved": true, "ours": true})"));
    } else {
      EXPECT_EQ(outcome, "Failed to parse config: not JSON");
      EXPECT_EQ(reads, 1);
      EXPECT_EQ(read_file(path()), "");
    }
  }
}

// A program that truncated its file and holds it open to write its save,
// however long it is held up before it writes: the edit's reading of the
// empty file waits for that writer and is read again once it has closed the
// file; a writer that still holds it when the wait ends leaves it to that
// program, and the edit answers to try again. Never the parse failure, which
// would call the client broken. Both ways of knowing a writer.
TEST_F(ConfigFileTest, AReadingOfAFileAWriterHoldsTruncatedWaitsForItsSave) {
  const std::string saved = R"({"a": 1, "saved": true})";
  for (const bool leases : {true, false}) {
    for (const bool closes : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", leases ? "a lease" : "the descriptors",
                               closes ? "saved and closed meanwhile" : "held past the wait"));
      write_file(path(), "");
      test::HoldingApplication application(path(), saved);
      ASSERT_TRUE(application.opened());
      EditOptions options;
      options.leases = leases;
      if (!closes) options.writers_bound = std::chrono::milliseconds(300);
      int waits = 0;
      options.on_step = [&](EditStep step) {
        if (step != EditStep::kWaiting || waits++ > 0) return;
        application.save();
        if (closes) application.close();
      };
      int reads = 0;
      const ConfigEdit strict = [&](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
        ++reads;
        if (!json::parse(bytes.value_or(""))) return unexpected(ConfigError{"Failed to parse config: not JSON"});
        return set_member("ours")(bytes);
      };
      const auto result = edit_config_file(path().string(), strict, options);
      EXPECT_GT(waits, 0);
      if (closes) {
        EXPECT_EQ(outcome(result), "ok");
        EXPECT_EQ(reads, 2);
        EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"a": 1, "saved": true, "ours": true})"));
      } else {
        // What the file holds, and who holds it.
        EXPECT_EQ(outcome(result), "Failed to parse config: not JSON; another program (\"" +
                                       test::program_name(application.pid()) + "\", PID " +
                                       std::to_string(application.pid()) + ") has " + path().string() +
                                       " open for writing; close it and try again");
        EXPECT_TRUE(!result && result.error().try_again);
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(read_file(path()), saved);
      }
    }
  }
}

// Another program saves a hard-linked file while the edit rewrites it in
// place, inside the write or between the write and the truncation: its open
// waits until the edit is done with the file, which it then finds as it
// was, and its save is in the file, whole, never cut or followed by bytes of
// ours. The edit goes on top of that save, or, while the program still
// holds the file when the wait ends, answers to try again and names it. As
// root and as an unprivileged user.
TEST_F(ConfigFileTest, AHardLinkedFileKeepsOtherProgramsOutWhileItIsWritten) {
  // Longer than the file before, so that a save cut by our truncation or
  // followed by our bytes would show.
  const std::string before = R"({"a": 1, "env": {"API_KEY": "sk-secret"}})";
  const std::string saved = R"({"saved": true})";
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const bool unprivileged : {false, true}) {
    for (const EditStep at : {EditStep::kWriting, EditStep::kTruncating}) {
      for (const bool closes : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", unprivileged ? "as a user" : "as root",
                                 at == EditStep::kWriting ? "inside the write" : "before the truncation",
                                 closes ? "closed meanwhile" : "held past the wait"));
        fs::remove_all(folder());
        fs::remove(second_name);
        write_file(path(), before);
        fs::create_hard_link(path(), second_name);
        if (unprivileged) give_to_the_user(folder(), path());
        const ino_t inode = stat_of(path()).st_ino;
        const auto run = [&]() -> std::string {
          std::optional<test::HoldingApplication> application;
          EditOptions options;
          if (!closes) options.writers_bound = std::chrono::milliseconds(300);
          bool saved_once = false;
          options.on_step = [&](EditStep step) {
            if (step == at && !application) {
              // It asks for the file now; the kernel holds its open back.
              application.emplace(path(), saved, false);
              qm::test::wait_until([&] { return test::lease_breaking(path()); }, "the open waiting");
            } else if (step == EditStep::kWaiting && application && !saved_once) {
              saved_once = true;
              application->wait_opened();
              application->save();
              if (closes) application->close();
            }
          };
          const std::string outcome = this->outcome(edit_config_file(path().string(), strict_edit(), options));
          const std::string held = application ? held_by(*application, path()) : "(no application)";
          return fmt::format("{}; saved {}; {}; same inode {}; names agree {}; {}", outcome == held ? "held" : outcome,
                             saved_once, read_file(path()).value_or("(none)"), stat_of(path()).st_ino == inode,
                             read_file(second_name) == read_file(path()), fmt::join(names_in(folder()), " "));
        };
        const std::optional<std::string> got = unprivileged ? test::in_child(run, true) : run();
        if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
        EXPECT_EQ(*got, fmt::format("{}; saved true; {}; same inode true; names agree true; settings.json",
                                    closes ? "ok" : "held",
                                    closes ? json::to_pretty(parsed(R"({"saved": true, "ours": true})")) : saved));
      }
    }
  }
}

// A hard-linked file that no lease can keep other programs out of (one of
// another owner, edited by an unprivileged user; or where leases are not
// used) is not written in place at all: the edit fails, the file untouched.
TEST_F(ConfigFileTest, AHardLinkedFileThatOthersCannotBeKeptOutOfIsLeftAlone) {
  const std::string before = R"({"a": 1})";
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "another owner's file, as a user" : "no leases, as root");
    if (unprivileged && ::geteuid() != 0) GTEST_SKIP() << "no file of another owner can be made";
    fs::remove_all(folder());
    fs::remove(second_name);
    write_file(path(), before, 0666);
    fs::create_hard_link(path(), second_name);
    ASSERT_EQ(::chown(folder().c_str(), test::unprivileged_uid(), test::unprivileged_gid()), 0);
    const auto run = [&] {
      EditOptions options;
      options.leases = unprivileged;
      return edit(options) + "; " + read_file(path()).value_or("(none)") + "; " + fmt::format("{}", fmt::join(names_in(folder()), " "));
    };
    const std::optional<std::string> got = unprivileged ? test::in_child(run, true) : run();
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, "Failed to write config file: " + path().string() +
                        " has other names (hard links) and is rewritten in place, but " +
                        (unprivileged ? "only its owner can keep other programs out of it meanwhile"
                                      : "this file system cannot keep other programs out of it meanwhile") +
                        "; " + before + "; settings.json");
  }
}

// The file replaced by a symbolic link while the edit swaps it, to another
// file, to a pipe or to a device: a change like any other. The edit starts
// over on what the link leads to, or answers to try again (never that the
// file is broken), and nothing is lost: the file moved aside is as it was.
// With the swap's lease and with the look at the file taken out, as root and
// as an unprivileged user.
TEST_F(ConfigFileTest, AFileReplacedByALinkDuringTheSwapIsAChangeLikeAnyOther) {
  const std::string before = R"({"a": 1})";
  const fs::path victim = folder() / "victim.json";
  const fs::path fifo = folder() / "fifo";
  const fs::path aside = folder() / "aside.json";
  struct Link {
    const char* name;
    fs::path to;
    bool followed;  // the edit goes on there
  };
  const Link links[] = {{"to another file", victim, true}, {"to a pipe", fifo, false}, {"to a device", "/dev/zero", false}};
  for (const bool unprivileged : {false, true}) {
    for (const bool leases : {true, false}) {
      for (const auto& link : links) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", link.name, leases ? "a lease" : "the look", unprivileged ? "as a user" : "as root"));
        fs::remove_all(folder());
        write_file(path(), before);
        write_file(victim, R"({"victim": true})", 0666);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        if (unprivileged) give_to_the_user(folder(), path());
        const auto run = [&]() -> std::string {
          EditOptions options;
          options.leases = leases;
          bool linked = false;
          options.on_step = [&](EditStep step) {
            if (step != (leases ? EditStep::kSwapping : EditStep::kSwapped) || linked) return;
            linked = true;
            // Where the look meets it: the file the swap took out is the link.
            const fs::path at = leases ? path() : folder() / [&] {
              for (const auto& name : names_in(folder())) {
                if (name.starts_with(".settings.json.qm-edit-")) return name;
              }
              return std::string("(none)");
            }();
            fs::rename(leases ? path() : at, aside);
            fs::create_symlink(link.to, at);
          };
          const auto result = edit_config_file(path().string(), strict_edit(), options);
          return fmt::format("{}; try again {}; aside {}; victim {}; link {}", outcome(result),
                             !result && result.error().try_again, read_file(aside).value_or("(none)"),
                             read_file(victim).value_or("(none)"), fs::is_symlink(path()));
        };
        const std::optional<std::string> got = unprivileged ? test::in_child(run, true) : run();
        if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
        // Without a lease the link is what the swap took out: it goes back to the name.
        const std::string victim_after = link.followed ? json::to_pretty(parsed(R"({"victim": true, "ours": true})"))
                                                       : R"({"victim": true})";
        EXPECT_EQ(*got, fmt::format("{}; try again {}; aside {}; victim {}; link true",
                                    link.followed ? "ok" : "Failed to write config file: the file changed while it "
                                                           "was being edited; try again",
                                    !link.followed, before, victim_after));
      }
    }
  }
}

// The edit in a child process, stopped for good at one of its steps and
// killed there with SIGKILL: nothing of ours that holds the file's keys is
// left beside it, but in the instant between the naming of the new text and
// the swap, and where no lease keeps writers off, just after the swap (a
// temporary), and inside the in-place write of a hard-linked file (the copy
// that puts it right). What is left goes at the next start (as the program
// clears its clients' files) as at the next edit, the file whole, and the
// next edit goes through. As root and as an unprivileged user.
TEST_F(ConfigFileTest, AnEditKilledAtAnyOfItsStepsLeavesNothingOfOurs) {
  struct Case {
    const char* name;
    bool hard_linked;
    EditStep at;
    std::set<std::string> left = {};
    bool leases = true;
  };
  const Case cases[] = {
      {"one name, at the check", false, EditStep::kChecking},
      {"one name, waiting for a writer", false, EditStep::kWaiting},
      {"one name, after the check", false, EditStep::kReplacing},
      {"one name, just before the swap", false, EditStep::kSwapping},
      {"one name, named for the swap", false, EditStep::kNamed, {"a temporary"}},
      {"one name, after the swap", false, EditStep::kSwapped},
      {"one name, after the swap, no lease", false, EditStep::kSwapped, {"a temporary"}, false},
      {"hard-linked, at the check", true, EditStep::kChecking},
      {"hard-linked, waiting for a writer", true, EditStep::kWaiting},
      {"hard-linked, after the check", true, EditStep::kReplacing},
      {"hard-linked, inside the write", true, EditStep::kWriting, {"the copy"}},
      {"hard-linked, before the truncation", true, EditStep::kTruncating, {"the copy"}},
  };
  const std::string before = R"({"a": 1, "env": {"API_KEY": "sk-secret"}})";
  const fs::path second_name = dir_.path() / "second-name.json";
  for (const bool unprivileged : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, unprivileged ? "as a user" : "as root"));
      fs::remove_all(folder());
      fs::remove(second_name);
      write_file(path(), before);
      if (c.hard_linked) fs::create_hard_link(path(), second_name);
      if (unprivileged) give_to_the_user(folder(), path());
      // A writer for the edit to wait on, gone once the edit is killed.
      std::optional<test::HoldingApplication> writer;
      if (c.at == EditStep::kWaiting) writer.emplace(path(), before);
      int stopped[2];
      ASSERT_EQ(::pipe(stopped), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(stopped[0]);
        if (unprivileged && !test::become_unprivileged()) ::_exit(3);
        EditOptions options;
        options.leases = c.leases;
        options.on_step = [&](EditStep step) {
          if (step != c.at) return;
          (void)!::write(stopped[1], "s", 1);
          for (;;) ::pause();
        };
        (void)edit(options);
        ::_exit(0);
      }
      ::close(stopped[1]);
      char reached = 0;
      const bool got_there = ::read(stopped[0], &reached, 1) == 1 && reached == 's';
      ::close(stopped[0]);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      writer.reset();
      if (unprivileged && WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot run as an unprivileged user";
      ASSERT_TRUE(got_there);
      std::set<std::string> left;
      for (const auto& name : names_in(folder())) {
        if (name == "settings.json") continue;
        left.insert(name.starts_with(".settings.json.qm-copy-")   ? "the copy"
                    : name.starts_with(".settings.json.qm-edit-") ? "a temporary"
                                                                  : name);
      }
      EXPECT_EQ(left, c.left);
      // The next start clears it, the file then its old bytes or the new text.
      EXPECT_EQ(test::outcome(clear_edit_leftovers(path().string())), "ok");
      EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
      const std::string now = read_file(path()).value_or("(none)");
      const std::string edited = json::to_pretty(parsed(R"({"a": 1, "env": {"API_KEY": "sk-secret"}, "ours": true})"));
      EXPECT_TRUE(now == before || now == edited) << now;
      EXPECT_EQ(edit(), "ok");
      EXPECT_EQ(parsed(read_file(path()).value_or("")), parsed(R"({"a": 1, "env": {"API_KEY": "sk-secret"}, "ours": true})"));
      EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
      if (c.hard_linked) {
        EXPECT_EQ(read_file(second_name), read_file(path()));
      }
    }
  }
}

}  // namespace
}  // namespace qm::desktop::client_config
