// The client files as they live beside other programs, through
// build/bin/qm_command: edits killed at any moment, paths that are not UTF-8,
// the client application saving its own file while we edit it, and two
// programs editing one file at once.
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "desktop/tools/client_commands_fixture.hpp"
#include "desktop/tools/command_session.hpp"
#include "support/support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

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
using test::with_id;

constexpr std::string_view kOurPrefix = ".claude_desktop_config.json.qm-";

// A configuration file of about `size` bytes: other servers, each with an
// `env` value that stands for an API key.
std::string large_config(std::size_t size) {
  json::Value servers = json::Value::object();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  constexpr std::size_t kKeySize = 200;
  for (std::size_t written = 0, i = 0; written < size; ++i) {
    std::string key(kKeySize, 'x');
    for (char& c : key) c = static_cast<char>(letter(random));
    json::Value server = json::Value::object({{"args", json::Value::array({"-y", "@example/mcp-server"})},
                                              {"command", "npx"},
                                              {"env", json::Value::object({{"API_KEY", "sk-" + key}})}});
    // Its size in the pretty form, near enough.
    written += json::to_compact(server).size() + 120;
    servers[fmt::format("server-{:06}", i)] = std::move(server);
  }
  return json::to_pretty(json::Value::object({{"mcpServers", std::move(servers)}}));
}

// Kills the program at moments drawn by a seeded generator while it installs
// or removes the entry of a large file. Whenever it dies, the file is the old
// bytes or the new ones (a hard-linked file: or torn with its copy beside
// it), and the next edit, which must finish, leaves nothing of ours behind.
// A file with one name and a hard-linked one, each killed at a moment drawn
// from the edit's whole length and soon after a name of ours shows in the
// folder (while the file itself is written), are four tests of five kills
// each, so that each fits its time limit on a busy 2-core machine.
struct KilledEdit {
  const char* name;
  bool hard_linked;
  bool while_writing;  // soon after a name of ours shows, else at any moment of the edit
  unsigned seed;
};
void PrintTo(const KilledEdit& edit, std::ostream* out) { *out << edit.name << " (seed " << edit.seed << ")"; }

class AnEditKilledAtAnyMoment : public ClientCommandsThroughQmCommand,
                                public ::testing::WithParamInterface<KilledEdit> {};

INSTANTIATE_TEST_SUITE_P(Files, AnEditKilledAtAnyMoment,
                         ::testing::Values(KilledEdit{"OneNameAnyMoment", false, false, 20240611},
                                           KilledEdit{"OneNameWhileWriting", false, true, 20240612},
                                           KilledEdit{"HardLinkedAnyMoment", true, false, 20240613},
                                           KilledEdit{"HardLinkedWhileWriting", true, true, 20240614}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AnEditKilledAtAnyMoment, LeavesTheOldOrTheNewBytes) {
  const std::string without = large_config(8 << 20);
  write_file(claude(), without, 0640);
  std::string id;
  {
    CommandSession session(options());
    id = detect_claude(session);
  }
  json::Value tree = parsed(without);
  tree["mcpServers"]["quillmesh"] = entry(id);
  const std::string with = json::to_pretty(tree);
  tree = json::Value();
  const fs::path folder = claude().parent_path();
  const fs::path second_name = home() / "claude-backup.json";

  constexpr int kRuns = 5;
  const bool hard_linked = GetParam().hard_linked;
  std::mt19937 random(GetParam().seed);
  {
    write_file(claude(), without, 0640);
    fs::remove(second_name);
    if (hard_linked) fs::create_hard_link(claude(), second_name);
    std::map<std::string, int> outcomes;  // what the kills left
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      const bool install_first = run % 2 == 0;
      const std::string finished = install_first ? with : without;
      CommandSession session(options());
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(session.call(install_first ? "install_connector" : "uninstall_connector", with_id(id)), success());
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(read_file(claude()) == finished) << "the finished edit left other bytes";
      EXPECT_EQ(names_in(folder), std::set<std::string>{claude().filename().string()});
      if (hard_linked) {
        EXPECT_EQ(stat_of(claude()).st_ino, stat_of(second_name).st_ino);
      }

      // The other edit, killed at a moment drawn from its whole length, or
      // soon after a name of ours shows in the folder, when the file itself
      // is being written.
      session.send(install_first ? "uninstall_connector" : "install_connector", with_id(id));
      using std::chrono::microseconds;
      if (!GetParam().while_writing) {
        const auto span = std::chrono::duration_cast<microseconds>(took).count();
        std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<long>(0, span * 5 / 4)(random)));
      } else {
        const auto give_up = std::chrono::steady_clock::now() + took * 2;
        const auto ours_shown = [&] {
          for (const auto& name : names_in(folder)) {
            if (name.starts_with(kOurPrefix)) return true;
          }
          return false;
        };
        while (!ours_shown() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(microseconds(100));
        std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<long>(0, 20000)(random)));
      }
      session.kill();

      const auto left = read_file(claude());
      bool copy_left = false;
      for (const auto& name : names_in(folder)) {
        if (name == claude().filename().string()) continue;
        EXPECT_TRUE(name.starts_with(kOurPrefix)) << "not ours: " << name;
        copy_left = copy_left || name.starts_with(std::string(kOurPrefix) + "copy-");
      }
      const bool whole = left == with || left == without;
      if (hard_linked) {
        EXPECT_TRUE(whole || copy_left) << "torn, and no copy to restore it from";
      } else {
        EXPECT_TRUE(whole) << "torn";
      }
      ++outcomes[!whole ? "torn, with its copy" : left == finished ? "old bytes" : "new bytes"];
    }
    for (const auto& [what, count] : outcomes) std::cout << "  " << what << ": " << count << " of " << kRuns << '\n';
  }
  // The last kill's leftovers go at the next start, before any edit: the
  // file is then whole.
  CommandSession session(options());
  EXPECT_TRUE(qm::test::wait_until(
      [&] { return names_in(folder) == std::set<std::string>{claude().filename().string()}; },
      "what the kill left cleared at the start"));
  const auto cleared = read_file(claude());
  EXPECT_TRUE(cleared == with || cleared == without) << "torn after the start";
  EXPECT_EQ(session.call("uninstall_connector", with_id(id)), success());
  EXPECT_TRUE(read_file(claude()) == without);
  EXPECT_EQ(names_in(folder), std::set<std::string>{claude().filename().string()});
}

// Folders whose names are not UTF-8: every stored path is text, listing never
// fails, and no bridge entry names a path that JSON text cannot hold.
TEST_F(ClientCommandsThroughQmCommand, PathsThatAreNotUtf8) {
  struct Home {
    const char* name;
    std::string folder;  // the home folder's name, as bytes
    bool detected;       // found under the home folder's text
  };
  const Home homes[] = {
      // Its text has U+FFFD for the bad byte, and no file is found under that text.
      {"not UTF-8", "home-\xff", false},
      {"Latin-1 e acute", "caf\xe9", false},
      {"UTF-8 e acute", "caf\xc3\xa9", true},
      {"a real U+FFFD", "home-\xef\xbf\xbd", true},
  };
  for (const auto& h : homes) {
    SCOPED_TRACE(h.name);
    const fs::path home = dir_.path() / h.folder;
    const fs::path file = home / ".config" / "Claude" / "claude_desktop_config.json";
    write_file(file, R"({"mcpServers": {}})");
    auto options = this->options();
    options.env["HOME"] = home.string();
    CommandSession session(options);
    const json::Value scanned = session.call("scan_clients");
    EXPECT_EQ(scanned["success"], true) << json::to_compact(scanned);
    std::string id;
    for (const auto& client : scanned["data"]["clients"]) {
      if (client["configPath"] == file.string()) id = client["id"].get<std::string>();
    }
    EXPECT_EQ(!id.empty(), h.detected);
    EXPECT_EQ(session.call("get_clients")["success"], true);
    if (id.empty()) continue;
    EXPECT_EQ(session.call("install_connector", with_id(id)), success());
    EXPECT_EQ(parsed(read_file(file).value_or(""))["mcpServers"]["quillmesh"], entry(id));
  }

  // A row stored with the raw bytes, as an older build did (or a hand edit):
  // listed with U+FFFD, and the commands find no file under that text.
  const fs::path raw_home = dir_.path() / "raw-\xff";
  const fs::path raw_file = raw_home / ".config" / "Claude" / "claude_desktop_config.json";
  const std::string raw_text = R"({"mcpServers": {"other": {"command": "npx"}}})";
  write_file(raw_file, raw_text);
  std::string hex;
  for (const unsigned char c : raw_file.string()) hex += fmt::format("{:02X}", c);
  execute("INSERT INTO clients (id, name, status, config_path, created_at, updated_at, template_key) VALUES "
          "('raw', 'Claude Desktop', 'Configured', CAST(X'" + hex + "' AS TEXT), 1, 1, 'claude_linux')");
  const std::string shown = to_valid_utf8(raw_file.string());
  ASSERT_NE(shown, raw_file.string());
  {
    CommandSession session(options());
    const auto listed = [&](const json::Value& reply) {
      for (const auto& client : reply["data"]["clients"]) {
        if (client["id"] == "raw") return client["configPath"].get<std::string>();
      }
      return std::string("(not listed)");
    };
    EXPECT_EQ(listed(session.call("get_clients")), shown);
    EXPECT_EQ(listed(session.call("scan_clients")), shown);
    EXPECT_EQ(session.call("uninstall_connector", with_id("raw")), success());
    EXPECT_EQ(status_of("raw"), "Detected");
    EXPECT_FALSE(fs::exists(fs::path(shown).parent_path()));
    // As into any missing file, an install creates the file under the stored text.
    EXPECT_EQ(session.call("install_connector", with_id("raw")), success());
    EXPECT_EQ(parsed(read_file(shown).value_or(""))["mcpServers"]["quillmesh"], entry("raw"));
    EXPECT_EQ(session.call("remove_client", with_id("raw")), success());
    EXPECT_EQ(listed(session.call("get_clients")), "(not listed)");
  }
  EXPECT_EQ(read_file(raw_file), raw_text);

  // The program in a folder that is not UTF-8: its bridge path has no text,
  // so the install fails and the file stays.
  write_file(claude(), R"({"mcpServers": {}})");
  const fs::path bin = dir_.path() / "bin-\xff";
  fs::create_directories(bin);
  for (const char* program : {"qm_command", "qm_connector"}) {
    std::error_code ec;
    fs::create_hard_link(fs::canonical(qm::test::program(program)), bin / program, ec);
    if (ec) fs::copy_file(fs::canonical(qm::test::program(program)), bin / program);
  }
  auto options = this->options();
  options.program = bin / "qm_command";
  CommandSession session(options);
  const std::string id = detect_claude(session);
  const std::string failure =
      "Configuration error: Connector path is not valid UTF-8: " + to_valid_utf8((bin / "qm_connector").string());
  EXPECT_EQ(session.call("install_connector", with_id(id)),
            json::Value::object({{"success", false},
                                 {"error", json::Value::object({{"code", "CONNECTOR_OP_FAILED"},
                                                                {"message", "Failed to install connector: " + failure}})}}));
  EXPECT_EQ(read_file(claude()), R"({"mcpServers": {}})");
  EXPECT_EQ(status_of(id), "Error");
  EXPECT_EQ(events().back(), event("client.connector.install.failed",
                                   json::Value::object({{"error", failure}, {"id", id}, {"name", "Claude Desktop"}})));
}

// Rows that an older build, or a hand edit with sqlite3, left with bytes that
// are not UTF-8 in one text column each, of clients and of servers: every
// listing answers, with U+FFFD in their place, every client's servers are
// shown and set by the id it is listed under (two ids that differ only in
// their bad bytes are listed apart, each followed by its own bytes), every
// server is read by its id, and every row is removed by that id.
TEST_F(ClientCommandsThroughQmCommand, StoredTextsThatAreNotUtf8AreListedAndRemoved) {
  using gateway::test::listed_id;
  using gateway::test::listed_text;
  using gateway::test::not_utf8_sql;
  {
    CommandSession session(options());  // makes the database
    EXPECT_EQ(session.call("get_clients")["success"], true);
  }
  // Each row's column that holds the byte 0xFF, where '#' stands.
  const std::vector<std::pair<std::string, std::string>> client_columns = {
      {"id", "c-#"}, {"name", "Claude #"}, {"status", "Detected#"}, {"config_path", "/caf#.json"},
      {"template_key", "claude_#"}};
  const std::vector<std::pair<std::string, std::string>> server_columns = {
      {"id", "s-#"},
      {"name", "Files #"},
      {"transport", "stdio#"},
      {"command", "npx #"},
      {"env", R"({"API_KEY":"sk-#"})"},
      {"url", "http://127.0.0.1:9/#"},
      {"description", "caf#"},
      {"discovered", R"({"tools":[],"prompts":[{"name":"p#"}],"resources":[],"resourceTemplates":[],"capabilities":{}})"},
      {"template_key", "stdio-#"}};
  // What of a text the listing shows as it is: a JSON text's string that holds the byte.
  const auto shown = [](const std::string& text) {
    if (!text.starts_with("{")) return listed_text(text);
    const auto at = text.find('#');
    const auto start = text.rfind('"', at);
    return listed_text(text.substr(start, text.find('"', at) + 1 - start));
  };
  std::string sql = "PRAGMA ignore_check_constraints = ON;";
  for (std::size_t i = 0; i < client_columns.size(); ++i) {
    const auto& [column, text] = client_columns[i];
    sql += fmt::format("INSERT INTO clients (id, name, status, config_path, created_at, updated_at) VALUES "
                       "('c{0}', 'Client', 'Detected', '/c{0}.json', 1, 1);"
                       "UPDATE clients SET {1} = {2} WHERE id = 'c{0}';",
                       i, column, not_utf8_sql(text));
  }
  for (std::size_t i = 0; i < server_columns.size(); ++i) {
    const auto& [column, text] = server_columns[i];
    sql += fmt::format("INSERT INTO servers (id, name, transport) VALUES ('s{0}', 'Server', 'stdio');"
                       "UPDATE servers SET {1} = {2} WHERE id = 's{0}';",
                       i, column, not_utf8_sql(text));
  }
  // One more whose id differs from the first only in its bad byte ("c-\xFE"):
  // listed alike but for that byte.
  sql += "INSERT INTO clients (id, name, status, config_path, created_at, updated_at) VALUES "
         "(CAST(X'632DFE' AS TEXT), 'Alike', 'Detected', '/alike.json', 1, 1);";
  // Every client uses every server.
  sql += "INSERT INTO client_servers SELECT c.id, s.id FROM clients c, servers s;";
  if (!client_config::test::run_tool({"sqlite3", (data() / "database" / "gateway.db").string(), sql})) {
    GTEST_SKIP() << "no sqlite3";
  }

  CommandSession session(options());
  std::vector<std::string> client_ids;
  for (const char* listing : {"get_clients", "scan_clients"}) {
    SCOPED_TRACE(listing);
    const json::Value reply = session.call(listing);
    ASSERT_EQ(reply["success"], true) << json::to_compact(reply);
    client_ids.clear();
    for (const auto& client : reply["data"]["clients"]) client_ids.push_back(client["id"].get<std::string>());
    EXPECT_EQ(client_ids.size(), client_columns.size() + 1);
    EXPECT_EQ(std::count(client_ids.begin(), client_ids.end(), listed_id("c-#")), 1);
    EXPECT_EQ(std::count(client_ids.begin(), client_ids.end(), listed_text("c-#") + " (fe)"), 1);
    const std::string listed = json::to_compact(reply["data"]);
    for (const auto& [column, text] : client_columns) EXPECT_NE(listed.find(shown(text)), std::string::npos) << column;
  }
  const json::Value servers = session.call("get_servers");
  ASSERT_EQ(servers["success"], true) << json::to_compact(servers);
  std::vector<std::string> server_ids;
  for (const auto& server : servers["data"]["servers"]) server_ids.push_back(server["id"].get<std::string>());
  EXPECT_EQ(server_ids.size(), server_columns.size());
  const std::string listed = json::to_compact(servers["data"]["servers"]);
  for (const auto& [column, text] : server_columns) EXPECT_NE(listed.find(shown(text)), std::string::npos) << column;
  EXPECT_EQ(std::count(server_ids.begin(), server_ids.end(), listed_id("s-#")), 1);
  for (const auto& id : server_ids) EXPECT_EQ(session.call("get_server", with_id(id))["data"]["id"], id) << id;
  const auto servers_of = [&](const std::string& id) {
    const json::Value used = session.call("get_client_server_ids", with_id(id));
    EXPECT_EQ(used["success"], true) << json::to_compact(used);
    std::vector<std::string> used_ids;
    for (const auto& server_id : used["data"]["serverIds"]) used_ids.push_back(server_id.get<std::string>());
    std::sort(used_ids.begin(), used_ids.end());
    return used_ids;
  };
  auto all = server_ids;
  std::sort(all.begin(), all.end());
  for (const auto& id : client_ids) EXPECT_EQ(servers_of(id), all) << id;
  // Each client listed under an id with U+FFFD, the two listed alike but for
  // their bytes among them, takes every command the listing offers for it, by
  // that id: its servers are set (the one listed under such an id among
  // them), and it is renamed.
  for (const std::string& bad_id : {listed_id("c-#"), listed_text("c-#") + " (fe)"}) {
    SCOPED_TRACE(bad_id);
    std::vector<std::string> some = {listed_id("s-#")};
    for (const auto& server_id : all) {
      if (server_id != some.front() && some.size() < (bad_id.ends_with("(fe)") ? 2u : 3u)) some.push_back(server_id);
    }
    std::sort(some.begin(), some.end());
    const json::Value request = json::Value::object(
        {{"request", json::Value::object({{"clientId", bad_id}, {"serverIds", json::Value(some)}})}});
    EXPECT_EQ(session.call("set_client_server_ids", request), success());
    EXPECT_EQ(servers_of(bad_id), some);
    const json::Value rename =
        json::Value::object({{"id", bad_id}, {"form", json::Value::object({{"name", "Renamed " + bad_id}})}});
    EXPECT_EQ(session.call("update_client", rename), success());
    const json::Value listed = session.call("get_clients");
    int found = 0;
    for (const auto& client : listed["data"]["clients"]) {
      if (client["id"] != bad_id) continue;
      ++found;
      EXPECT_EQ(client["name"], "Renamed " + bad_id);
    }
    EXPECT_EQ(found, 1);
  }

  for (const auto& id : server_ids) EXPECT_EQ(session.call("remove_server", with_id(id)), success()) << id;
  for (const auto& id : client_ids) EXPECT_EQ(session.call("remove_client", with_id(id)), success()) << id;
  EXPECT_EQ(session.data("get_clients")["clients"], json::Value::array());
  EXPECT_EQ(session.data("get_servers")["servers"], json::Value::array());
  EXPECT_EQ(stored("SELECT count(*) FROM client_servers"), std::vector<std::string>{"0"});
}

// The client application, in a child process: it saves its file every few
// milliseconds as applications do (read it, change its own member, write it
// back, in place, by truncating it and writing, or by a rename), counting
// its saves in the member "save". A save that someone overwrote with an
// older text shows as a count that went back at its next read.
struct ClientApplication {
  pid_t pid = -1;
  int report = -1;  // read end: "{saves} {lost}"
};

enum class Saving { kInPlaceAndByRename, kInPlace };

ClientApplication start_client_application(const fs::path& file, const fs::path& stop, Saving saving) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const pid_t child = ::fork();
  if (child != 0) {
    ::close(channel[1]);
    return {child, channel[0]};
  }
  ::close(channel[0]);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pause_us(1000, 6000);
  int saves = 0;
  int lost = 0;
  std::int64_t last = 0;
  while (!fs::exists(stop)) {
    auto tree = json::parse(read_file(file).value_or(""));
    if (!tree || !tree->is_object()) {
      ++lost;  // a torn file is a lost save too
      tree = json::Value::object();
    }
    if ((*tree).value("save", std::int64_t{0}) != last) ++lost;
    (*tree)["save"] = ++last;
    const std::string text = json::to_pretty(*tree);
    if (saves++ % 2 == 0 || saving == Saving::kInPlace) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    } else {
      const fs::path saving = file.string() + ".saving";
      std::ofstream(saving, std::ios::binary | std::ios::trunc) << text;
      ::rename(saving.c_str(), file.c_str());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
  const std::string report = std::to_string(saves) + " " + std::to_string(lost);
  (void)!::write(channel[1], report.data(), report.size());
  ::_exit(0);
}

std::pair<int, int> stop_client_application(const ClientApplication& app, const fs::path& stop) {
  write_file(stop, "");
  const std::string text = client_config::test::read_to_end(app.report);
  EXPECT_TRUE(client_config::test::exited_with_zero(app.pid));
  int saves = -1;
  int lost = -1;
  std::sscanf(text.c_str(), "%d %d", &saves, &lost);
  return {saves, lost};
}

// Edits while the application saves: none of its saves is lost, and an edit
// that meets the file in the middle of a save (truncated, not yet written)
// reads it again: no edit fails on a text cut short, and none calls the
// client an Error; one that the saves keep overtaking says to try again.
TEST_F(ClientCommandsThroughQmCommand, TheClientApplicationsOwnSavesAreNeverLost) {
  struct Case {
    const char* name;
    Saving saving;
    bool hard_linked;  // rewritten in place, other programs kept out meanwhile
  };
  const Case cases[] = {{"in place and by rename", Saving::kInPlaceAndByRename, false},
                        {"truncated and written", Saving::kInPlace, false},
                        {"hard-linked, truncated and written", Saving::kInPlace, true}};
  const fs::path second_name = home() / "claude-backup.json";
  for (const auto& [name, saving, hard_linked] : cases) {
    SCOPED_TRACE(name);
    write_file(claude(), R"({"mcpServers": {"other": {"command": "npx"}}, "save": 0})");
    fs::remove(second_name);
    if (hard_linked) fs::create_hard_link(claude(), second_name);
    CommandSession session(options());
    const std::string id = detect_claude(session);
    const fs::path stop = dir_.path() / "stop";
    fs::remove(stop);
    const ClientApplication app = start_client_application(claude(), stop, saving);
    ASSERT_GT(app.pid, 0);

    constexpr int kEdits = 120;
    int succeeded = 0;
    for (int i = 0; i < kEdits; ++i) {
      const json::Value reply = session.call(i % 2 == 0 ? "install_connector" : "uninstall_connector", with_id(id));
      if (reply == success()) {
        ++succeeded;
        continue;
      }
      const std::string message = reply["error"]["message"].get<std::string>();
      EXPECT_TRUE(message.ends_with("the file changed while it was being edited; try again") ||
                  message.ends_with("open for writing; close it and try again"))
          << message;
      EXPECT_NE(status_of(id), "Error") << message;
    }
    const auto [saves, lost] = stop_client_application(app, stop);
    EXPECT_GT(saves, 50);
    EXPECT_EQ(lost, 0) << "of " << saves << " saves";
    EXPECT_GT(succeeded, kEdits / 4);
    std::cout << "  " << succeeded << " of " << kEdits << " edits succeeded beside " << saves << " saves\n";

    // Once the application is quiet, the last of its saves and our entry.
    EXPECT_EQ(session.call("install_connector", with_id(id)), success());
    const json::Value file = parsed(read_file(claude()).value_or(""));
    EXPECT_EQ(file["save"], saves);
    EXPECT_EQ(file["mcpServers"]["quillmesh"], entry(id));
    EXPECT_EQ(names_in(claude().parent_path()), std::set<std::string>{claude().filename().string()});
    if (hard_linked) {
      EXPECT_EQ(stat_of(second_name).st_ino, stat_of(claude()).st_ino);
    }
  }
}

// Two programs on one data folder (the desktop program and qm_command, here
// two qm_command) edit one file at once: each holds the file's lock file
// until its status is stored, so the status tells what the file holds.
TEST_F(ClientCommandsThroughQmCommand, TwoProgramsEditingOneFileAgreeWithTheStatus) {
  write_file(claude(), R"({"mcpServers": {"other": {"command": "npx"}}})");
  std::string id;
  {
    CommandSession session(options());
    id = detect_claude(session);
  }
  constexpr int kEdits = 40;
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  const auto edit = [&](int program) {
    CommandSession session(options());
    for (int i = 0; i < kEdits; ++i) {
      const char* name = (i + program) % 2 == 0 ? "install_connector" : "uninstall_connector";
      const json::Value reply = session.call(name, with_id(id));
      if (reply != success()) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(json::to_compact(reply));
      }
    }
  };
  std::thread first(edit, 0);
  std::thread second(edit, 1);
  first.join();
  second.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  const json::Value file = parsed(read_file(claude()).value_or(""));
  EXPECT_TRUE(file["mcpServers"].contains("other"));
  EXPECT_EQ(status_of(id), file["mcpServers"].contains("quillmesh") ? "Configured" : "Detected");
  EXPECT_EQ(events().size(), static_cast<std::size_t>(2 * kEdits));
  EXPECT_TRUE(fs::is_directory(data() / "client-file-locks"));
}

}  // namespace
}  // namespace qm::desktop
