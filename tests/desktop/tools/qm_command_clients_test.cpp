// The client commands through build/bin/qm_command, as the program runs
// them: a temporary HOME holding real configuration files at the paths of
// the Linux client templates, a real database, and the bridge beside the
// program.
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "desktop/tools/client_commands_fixture.hpp"
#include "desktop/tools/command_session.hpp"
#include "support/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using client_config::test::names_in;
using client_config::test::parsed;
using client_config::test::read_file;
using client_config::test::stat_of;
using client_config::test::write_file;
using test::ClientCommandsThroughQmCommand;
using test::CommandSession;
using test::EventRows;
using test::with_id;

// The clients of an answer, ordered by id (a scan's order means nothing).
json::Value by_id(json::Value clients) {
  // The list is taken by value, so sorting leaves the caller's answer alone. The order must be
  // stable because whole arrays are compared between scans.
  std::sort(clients.begin(), clients.end(),
            [](const json::Value& a, const json::Value& b) { return a["id"] < b["id"]; });
  return clients;
}

TEST_F(ClientCommandsThroughQmCommand, DetectionKeepsTheUsersNamesAndWritesNothingTwice) {
  write_file(claude(), "{}");
  fs::create_directories(cline());  // a folder at the path counts
  // Only the folder of this client exists, not its file, so the scan must leave it out: the
  // expected two are Claude and Cline.
  fs::create_directories(roo().parent_path());
  CommandSession session(options());

  const json::Value first = by_id(session.data("scan_clients")["clients"]);
  ASSERT_EQ(first.size(), 2u);
  // The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the
  // variant), in lower case throughout.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Ids are random, so the records are looked up by their config path instead.
  std::map<std::string, json::Value> at;
  for (const auto& client : first) {
    at[client["configPath"].get<std::string>()] = client;
    EXPECT_TRUE(std::regex_match(client["id"].get<std::string>(), uuid_v4)) << client["id"];
    EXPECT_EQ(client["status"], "Detected");
    EXPECT_EQ(client["createdAt"], client["updatedAt"]);
  }
  EXPECT_EQ(at[claude().string()]["name"], "Claude Desktop");
  EXPECT_EQ(at[claude().string()]["templateKey"], "claude_linux");
  EXPECT_EQ(at[cline().string()]["name"], "Cline");
  EXPECT_EQ(at[cline().string()]["templateKey"], "cline_linux");

  // A rescan answers the same records and writes nothing.
  const auto rows = stored("SELECT * FROM clients ORDER BY id");
  // Comparing whole records and whole rows also covers the id and both timestamps, so a rescan
  // that replaced a row under a new id would fail here.
  EXPECT_EQ(by_id(session.data("scan_clients")["clients"]), first);
  EXPECT_EQ(stored("SELECT * FROM clients ORDER BY id"), rows);

  // A name the user chose (update_client stores the name alone) survives.
  execute("UPDATE clients SET name = 'My Claude' WHERE template_key = 'claude_linux'");
  // Taken after the UPDATE, so that the comparison below shows the scan neither put the template's
  // name back nor touched another column.
  const auto renamed = stored("SELECT * FROM clients ORDER BY id");
  const json::Value after_rename = session.data("scan_clients")["clients"];
  for (const auto& client : after_rename) {
    if (client["templateKey"] == "claude_linux") {
      EXPECT_EQ(client["name"], "My Claude");
    }
  }
  EXPECT_EQ(stored("SELECT * FROM clients ORDER BY id"), renamed);

  // A client recorded without a template key, and one under another
  // template's key, take their template's name and key; their status stays.
  write_file(cline_insiders(), "{}");
  write_file(roo(), "{}");
  // The rows go straight into the table with the paths of files that exist, so the scan has to
  // match them by config path. Status and template key are chosen to differ from what a fresh
  // detection would store.
  execute("INSERT INTO clients (id, name, status, config_path, created_at, updated_at, template_key) VALUES "
          "('no-key', 'Cline (Insiders)', 'Configured', '" + cline_insiders().string() + "', 1, 1, NULL), "
          "('other-key', 'Custom', 'Error', '" + roo().string() + "', 2, 2, 'claude_linux')");
  const json::Value third = by_id(session.data("scan_clients")["clients"]);
  // Two clients detected earlier plus the two inserted rows. A fifth would mean that a path
  // already on record was added again.
  ASSERT_EQ(third.size(), 4u);
  // Each row is compared as its columns joined by '|'. 'Custom' gives way to 'Roo Code' because
  // its key belonged to another template, whereas 'My Claude' above was kept under its own key.
  EXPECT_EQ(stored("SELECT name, status, template_key FROM clients WHERE id IN ('no-key', 'other-key') ORDER BY id"),
            (std::vector<std::string>{"Cline (Insiders)|Configured|cline-insiders_linux", "Roo Code|Error|roo_code_linux"}));
  EXPECT_EQ(stored("SELECT count(*) FROM clients"), std::vector<std::string>{"4"});

  // A client whose file is gone is still answered, as stored.
  fs::remove(claude());
  // The scan must not drop a client just because its file is missing. The get_clients answer below
  // has to agree with it record for record.
  const json::Value last = by_id(session.data("scan_clients")["clients"]);
  EXPECT_EQ(last.size(), 4u);
  EXPECT_EQ(by_id(session.data("get_clients")["clients"]), last);
  // Holds for the whole test: no scan, whether it found new clients or corrected old ones,
  // recorded an event.
  EXPECT_TRUE(events().empty());
}

TEST_F(ClientCommandsThroughQmCommand, InstallSetsTheEntryAndUninstallRemovesIt) {
  // The text holds what an install has to carry over (other keys, a number in exponent form,
  // another server with a secret) and an old entry of ours with extra keys.
  const std::string before =
      R"({"theme": "dark", "zoom": 1e2, "mcpServers": {"other": {"command": "npx", "args": ["-y", "srv"],)"
      R"( "env": {"API_KEY": "sk-secret"}}, "quillmesh": {"command": "/old", "disabled": true, "extra": 1}}})";
  // Mode 0640 differs from the 0600 that a newly created file gets, so the later checks can tell a
  // kept mode from a default one.
  write_file(claude(), before, 0640);
  CommandSession session(options());
  const std::string id = detect_claude(session);
  // The payload of both the installed and the uninstalled event.
  const json::Value names = json::Value::object({{"id", id}, {"name", "Claude Desktop"}});

  EXPECT_EQ(session.call("install_connector", with_id(id)), success());
  json::Value expected = parsed(before);
  // The old entry is replaced as a whole, not merged key by key. Everything else in the document
  // must stay equal.
  expected["mcpServers"]["quillmesh"] = entry(id);
  const auto installed = read_file(claude());
  ASSERT_TRUE(installed);
  EXPECT_EQ(parsed(*installed), expected);
  EXPECT_EQ(status_of(id), "Configured");
  EXPECT_EQ(events(), EventRows{event("client.connector.installed", names)});

  // Again: the same bytes, and one more event.
  EXPECT_EQ(session.call("install_connector", with_id(id)), success());
  // Compared as bytes, not as parsed JSON: a second install must not reformat the text or reorder
  // its keys.
  EXPECT_EQ(read_file(claude()), installed);
  EXPECT_EQ(events().size(), 2u);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(stat_of(claude()).st_mode & 07777, 0640u);

  EXPECT_EQ(session.call("uninstall_connector", with_id(id)), success());
  // Built on the expected document of the install, so only our entry may disappear and the other
  // server keeps its place.
  expected["mcpServers"].erase("quillmesh");
  const auto removed = read_file(claude());
  ASSERT_TRUE(removed);
  EXPECT_EQ(parsed(*removed), expected);
  EXPECT_EQ(status_of(id), "Detected");
  EXPECT_EQ(events().back(), event("client.connector.uninstalled", names));
  EXPECT_EQ(stat_of(claude()).st_mode & 07777, 0640u);

  // Nothing of ours left: the file is not rewritten.
  const auto inode = stat_of(claude()).st_ino;
  // Writing a new file and renaming it over the old one would change the inode number even with
  // equal content, so bytes and inode are both compared.
  EXPECT_EQ(session.call("uninstall_connector", with_id(id)), success());
  EXPECT_EQ(read_file(claude()), removed);
  EXPECT_EQ(stat_of(claude()).st_ino, inode);

  const json::Value unknown = session.call("install_connector", with_id("no-such-client"));
  EXPECT_EQ(unknown, parsed(R"({"success":false,"error":{"code":"DB_NOT_FOUND",)"
                            R"("message":"Client with ID 'no-such-client' not found"}})"));
  // Two installs and two uninstalls make four. The uninstall that found nothing still counts, and
  // the install for an unknown id adds none.
  EXPECT_EQ(events().size(), 4u);
  // A missing argument comes back under "rejected", not as an answer with "success" set to false.
  EXPECT_EQ(session.call("install_connector", json::Value::object()),
            parsed(R"({"rejected":"invalid args `id` for command `install_connector`: )"
                   R"(command install_connector missing required key id"})"));
}

TEST_F(ClientCommandsThroughQmCommand, AMissingFileOrFolderIsCreatedByAnInstallOnly) {
  write_file(claude(), "{}");
  CommandSession session(options());
  // The id has to be fetched while the file still exists, since detection depends on it. The
  // deletions come afterwards.
  const std::string id = detect_claude(session);
  // The exact text of a file created from nothing: pretty-printed, with our entry as its only
  // content.
  const std::string only_entry = json::to_pretty(json::Value::object(
      {{"mcpServers", json::Value::object({{"quillmesh", entry(id)}})}}));

  // Takes the folder away along with the file, so this install has to create both.
  fs::remove_all(claude().parent_path());
  EXPECT_EQ(session.call("install_connector", with_id(id)), success());
  EXPECT_EQ(read_file(claude()), only_entry);
  // A new file has no earlier mode to keep and is readable and writable by its owner alone.
  EXPECT_EQ(stat_of(claude()).st_mode & 07777, 0600u);

  fs::remove(claude());
  // Uninstalling from a missing file succeeds, sets the status back and records its event, but
  // must not create the file.
  EXPECT_EQ(session.call("uninstall_connector", with_id(id)), success());
  EXPECT_EQ(status_of(id), "Detected");
  EXPECT_FALSE(fs::exists(claude()));
  EXPECT_EQ(events().back(), event("client.connector.uninstalled",
                                   json::Value::object({{"id", id}, {"name", "Claude Desktop"}})));

  // This time the folder is there and only the file is missing, which is a different path from the
  // first install.
  EXPECT_EQ(session.call("install_connector", with_id(id)), success());
  EXPECT_EQ(read_file(claude()), only_entry);
  // The config file has to be the only name in the folder: a leftover temporary file would show up
  // here.
  EXPECT_EQ(names_in(claude().parent_path()), std::set<std::string>{claude().filename().string()});
}

TEST_F(ClientCommandsThroughQmCommand, ANullRootOrServersBecomeObjects) {
  write_file(claude(), "{}");
  CommandSession session(options());
  const std::string id = detect_claude(session);
  // Each pair is the file's text and what must remain of it beside our entry. A null root counts
  // as {}, and a null mcpServers is replaced while "theme" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "{}"},
      {R"({"mcpServers": null, "theme": "dark"})", R"({"theme": "dark"})"},
  };
  for (const auto& [before, rest] : cases) {
    SCOPED_TRACE(before);
    write_file(claude(), before);
    EXPECT_EQ(session.call("install_connector", with_id(id)), success());
    json::Value expected = parsed(rest);
    // Indexing the missing mcpServers creates it as an object, so the expected document is
    // {"mcpServers": {"quillmesh": ...}} plus the rest.
    expected["mcpServers"]["quillmesh"] = entry(id);
    EXPECT_EQ(parsed(read_file(claude()).value_or("")), expected);
    EXPECT_EQ(status_of(id), "Configured");
  }
}

TEST_F(ClientCommandsThroughQmCommand, ABrokenFileStaysAsItIsAndTheClientIsMarked) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;              // the Configuration error's text
    bool uninstall_succeeds = false;  // readable, but without a place for our entry
  };
  const std::string not_utf8 = "Failed to read config file: stream did not contain valid UTF-8";
  const auto parse = [](const char* fault) { return std::string("Failed to parse config: ") + fault; };
  // Positions count from 1: in the trailing comma case the comma is character 52 and the brace
  // after it, where parsing fails, is 53. The UTF-16 text passes its length of 6 because it
  // contains NUL bytes, and a plain literal would end at the first one.
  const Case cases[] = {
      {"empty", "", parse("EOF while parsing a value at line 1 column 0")},
      {"not JSON", "servers = sk-secret", parse("expected value at line 1 column 1")},
      {"byte-order mark", "\xef\xbb\xbf{}", parse("expected value at line 1 column 1")},
      {"comment", "{\n  // sk-secret\n}", parse("key must be a string at line 2 column 3")},
      {"trailing comma", R"({"mcpServers": {"a": {"env": {"KEY": "sk-secret"}}},})",
       parse("trailing comma at line 1 column 53")},
      {"UTF-16", std::string("\xff\xfe{\0}\0", 6), not_utf8},
      {"root array", R"([{"mcpServers": {}}])", "Failed to update config: the root is not an object", true},
      {"servers a string", R"({"mcpServers": "sk-secret"})", "Failed to update config: `mcpServers` is not an object",
       true},
  };
  write_file(claude(), "{}");
  CommandSession session(options());
  const std::string id = detect_claude(session);
  // The same client and session go through all cases, so each install must set the status to Error
  // again after an uninstall may have reset it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(claude(), c.bytes, 0640);
    const std::string failure = "Configuration error: " + c.error;
    // Both failed events carry the bare Configuration error. The "Failed to install connector: "
    // prefix appears only in the command's answer.
    const auto failed_event = [&](std::string_view type) {
      return event(type, json::Value::object({{"error", failure}, {"id", id}, {"name", "Claude Desktop"}}));
    };

    const json::Value install = session.call("install_connector", with_id(id));
    EXPECT_EQ(install, json::Value::object({{"success", false},
                                            {"error", json::Value::object({{"code", "CONNECTOR_OP_FAILED"},
                                                                           {"message", "Failed to install connector: " + failure}})}}));
    EXPECT_EQ(read_file(claude()), c.bytes);
    EXPECT_EQ(status_of(id), "Error");
    EXPECT_EQ(events().back(), failed_event("client.connector.install.failed"));

    const json::Value uninstall = session.call("uninstall_connector", with_id(id));
    // If the JSON parses but has no object to hold our entry, there is nothing to remove, so the
    // uninstall succeeds. If it cannot be parsed, that is unknown and the uninstall has to fail.
    if (c.uninstall_succeeds) {
      EXPECT_EQ(uninstall, success());
      EXPECT_EQ(status_of(id), "Detected");
    } else {
      EXPECT_EQ(uninstall["error"]["message"], "Failed to uninstall connector: " + failure);
      EXPECT_EQ(status_of(id), "Error");
      EXPECT_EQ(events().back(), failed_event("client.connector.uninstall.failed"));
    }
    // Checked after both commands, because an uninstall that succeeds must leave the bytes alone
    // just like one that fails.
    EXPECT_EQ(read_file(claude()), c.bytes);
    EXPECT_EQ(stat_of(claude()).st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(claude().parent_path()), std::set<std::string>{claude().filename().string()});
  }
  // Other servers' values in these files are secrets: nothing recorded quotes them.
  for (const auto& recorded : events()) EXPECT_EQ(recorded.find("sk-secret"), std::string::npos) << recorded;
}

TEST_F(ClientCommandsThroughQmCommand, ALinkIsFollowedAndKept) {
  // The real file lies outside the client's folder, and its mode 0604 is unusual enough that a
  // default could not match it by chance.
  const fs::path target = home() / "dotfiles" / "claude.json";
  write_file(target, R"({"mcpServers": {"other": {"command": "npx"}}})", 0604);
  fs::create_directories(claude().parent_path());
  // A relative link is resolved from the folder that holds it. The tests compare this text later,
  // so replacing the link by an absolute one would also fail.
  const fs::path link_text = fs::path("..") / ".." / "dotfiles" / "claude.json";
  fs::create_symlink(link_text, claude());
  CommandSession session(options());
  const std::string id = detect_claude(session);

  EXPECT_EQ(session.call("install_connector", with_id(id)), success());
  // read_symlink throws on a regular file, so this fails if the new text was renamed over the link
  // instead of over its target.
  EXPECT_EQ(fs::read_symlink(claude()), link_text);
  EXPECT_EQ(parsed(read_file(target).value_or(""))["mcpServers"]["quillmesh"], entry(id));
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0604u);

  EXPECT_EQ(session.call("uninstall_connector", with_id(id)), success());
  EXPECT_EQ(fs::read_symlink(claude()), link_text);
  EXPECT_EQ(parsed(read_file(target).value_or("")), parsed(R"({"mcpServers": {"other": {"command": "npx"}}})"));
  // Looks in the target's folder, where a temporary file for the real file would be left.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"claude.json"});
}

// A disk that fills up half-way: the file-size limit makes the write of the
// new text fail with EFBIG once the temporary file reaches it. The database
// stays below the limit.
TEST_F(ClientCommandsThroughQmCommand, AWriteThatFailsHalfWayLeavesTheOriginal) {
  // The argument alone is 3 MiB, so the new text, which must keep it, cannot fit under the 1 MiB
  // limit set below.
  const std::string before = R"({"mcpServers": {"other": {"command": "npx", "args": [")" +
                             std::string(3 << 20, 'x') + R"("]}}})";
  write_file(claude(), before, 0640);
  // Detection runs in a session without the limit, which ends with this block before the limited
  // one opens the same database.
  std::string id;
  {
    CommandSession session(options());
    id = detect_claude(session);
  }
  auto limited = options();
  limited.file_size_limit = 1 << 20;
  CommandSession session(limited);
  const json::Value install = session.call("install_connector", with_id(id));
  EXPECT_EQ(install["error"]["message"],
            "Failed to install connector: Configuration error: Failed to write config file: File too large (os error 27)");
  // The original may only be replaced once the new text is complete, so after the failed write its
  // bytes and mode are unchanged and the partial file is gone.
  EXPECT_EQ(read_file(claude()), before);
  EXPECT_EQ(stat_of(claude()).st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(claude().parent_path()), std::set<std::string>{claude().filename().string()});
  // The failure still has to reach the database, which works because the limit applies to each
  // file's size and not to the disk as a whole.
  EXPECT_EQ(status_of(id), "Error");
}

// Permission bits mean nothing to root: the program runs as an unprivileged
// user here (when the tests run as root).
TEST_F(ClientCommandsThroughQmCommand, AFileThatCannotBeLookedAtIsNeitherMissingNorTouched) {
  const uid_t uid = client_config::test::unprivileged_uid();
  const gid_t gid = client_config::test::unprivileged_gid();
  write_file(claude(), R"({"mcpServers": {"other": {"command": "npx"}}})", 0644);
  // Created beforehand so that the loop below hands it over too. Otherwise the unprivileged
  // program might find a folder it cannot write to.
  fs::create_directories(data());
  // lchown changes a link itself and not what it points to. The iterator does not visit the top
  // folder, which therefore gets its own chown afterwards.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
  ASSERT_EQ(::chown(dir_.path().c_str(), uid, gid), 0);
  // Needs this->, because the new variable already hides the method of the same name in its own
  // initializer.
  auto options = this->options();
  options.unprivileged = true;
  CommandSession session(options);
  const std::string id = detect_claude(session);
  ASSERT_FALSE(id.empty());
  const std::string before = read_file(claude()).value();

  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    std::string error;  // of the install; an uninstall fails alike unless `uninstall_error` says otherwise
  };
  const std::string denied_read = "Failed to read config file: Permission denied (os error 13)";
  const std::string denied_write = "Failed to write config file: Permission denied (os error 13)";
  // Without its search bit (0600) a folder lets nobody but root reach the files in it, whatever
  // their own mode. 0200 allows writing but not reading, and 0555 forbids creating files in the
  // folder.
  const Case cases[] = {
      // An uninstall must not take a file it cannot look at for a missing one.
      {"folder not searchable", 0600, 0644, denied_read},
      {"file not readable", 0755, 0200, denied_read},
      {"file read-only", 0755, 0444, denied_write},
      // The file itself is writable, but its new text is written beside it.
      {"folder read-only", 0555, 0644,
       "Failed to write config file: cannot write beside " + claude().string() + ": the folder is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's mode comes before the folder's: once the folder is not searchable, a test without
    // root rights could no longer reach the file. Restoring goes the other way round, folder
    // first.
    ASSERT_EQ(::chmod(claude().c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(claude().parent_path().c_str(), c.folder_mode), 0);
    const json::Value install = session.call("install_connector", with_id(id));
    // Both commands run before any check, so the modes are back to normal by the time the test
    // reads the file and lists the folder.
    const json::Value uninstall = session.call("uninstall_connector", with_id(id));
    ASSERT_EQ(::chmod(claude().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(claude().c_str(), 0644), 0);
    EXPECT_EQ(install["error"]["message"], "Failed to install connector: Configuration error: " + c.error);
    // A file that is read but cannot be replaced holds no entry of ours:
    // nothing to remove, nothing written.
    if (c.error.starts_with("Failed to write")) {
      EXPECT_EQ(uninstall, success());
      // The failed install has just set Error, so Detected here shows that the uninstall really
      // stored its own result.
      EXPECT_EQ(status_of(id), "Detected");
    } else {
      EXPECT_EQ(uninstall["error"]["message"], "Failed to uninstall connector: Configuration error: " + c.error);
      EXPECT_EQ(status_of(id), "Error");
    }
    EXPECT_EQ(read_file(claude()), before);
    EXPECT_EQ(names_in(claude().parent_path()), std::set<std::string>{claude().filename().string()});
  }
}

}  // namespace
}  // namespace qm::desktop
