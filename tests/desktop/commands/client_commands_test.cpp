// The client commands in the process, with a platform that the tests set
// up: no home folder, no bridge, failing storage, and calls at once.
#include "desktop/commands/command_table.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "gateway/db/db_test_support.hpp"
#include "mcp/mcp_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using client_config::test::FakePlatform;
using client_config::test::parsed;
using client_config::test::read_file;
using client_config::test::write_file;

// Fixture with three sibling folders in one temporary folder: "bin" for the executable and the
// connector, "home" for the client's config files, "data" for the gateway's database and the lock
// files.
class ClientCommands : public test::AsyncTest {
 protected:
  void SetUp() override {
    // The connector is looked for in the folder of the executable's path. No file "quillmesh" is
    // created here, since only that path's folder matters.
    write_file(bin() / "qm_connector", "#!/bin/sh\n", 0755);
    platform_->executable = (bin() / "quillmesh").string();
    platform_->home = home().string();
    state_ = make_state(dir_.path() / "data");
  }
  // The state holds a plain pointer to its gateway, so it goes before the gateways, and both go
  // before the base class tears down.
  void TearDown() override {
    state_.reset();
    gateways_.clear();
    test::AsyncTest::TearDown();
  }

  // Builds a state on a data folder of its own, so that a test can damage one database and leave
  // the fixture's intact. If the gateway cannot be made, the expectation fails and the state comes
  // back without a gateway.
  std::unique_ptr<AppState> make_state(const fs::path& data) {
    auto gateway = run(gateway::gateway_new(
        gateway::SocketAddress{boost::asio::ip::make_address_v4("127.0.0.1"), 11111}, data));
    EXPECT_TRUE(gateway) << gateway.error();
    auto state = std::make_unique<AppState>();
    if (!gateway) return state;
    // The state borrows the gateway and the vector owns it. The pointer stays good when the vector
    // grows, because only the unique_ptr moves, not the gateway it points to.
    state->gateway = gateways_.emplace_back(std::move(*gateway)).get();
    auto pool = std::make_shared<async::BlockingPool>(2);
    // The platform is shared, not copied: what a test sets on platform_ after SetUp is seen by the
    // next call. The locks and the state's own file work share one pool of two threads.
    state->client_files = {platform_, std::make_shared<client_config::ConfigFileLocks>(data / "client-file-locks", pool),
                           pool};
    return state;
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path claude() const { return home() / ".config" / "Claude" / "claude_desktop_config.json"; }
  // The database of the state made in SetUp. A state on another data folder needs its own
  // connection, as in StorageFailuresEndTheScan.
  fs::path raw_db_path() const { return dir_.path() / "data" / "database" / "gateway.db"; }

  // The envelope, or {"rejected": text}.
  json::Value call(std::string name, std::string_view args = "{}", AppState* state = nullptr) {
    auto reply = run(CommandTable::application().call(std::move(name), parsed(args), state ? *state : *state_));
    if (!reply) return json::Value::object({{"rejected", reply.error()}});
    return parsed(*reply);
  }
  // Reads through a fresh connection, so it sees what the commands have committed. The columns of
  // a row are joined with "|", and a database that does not open gives an empty list.
  std::vector<std::string> stored(std::string_view sql) {
    auto connection = gateway::test::open_db(raw_db_path());
    return connection ? gateway::test::rows(*connection, sql) : std::vector<std::string>{};
  }
  // Stores the client directly in the database, without a scan, and does not create its config
  // file: the tests write that themselves. They also spell the id "c-1" out in their arguments.
  std::string insert_claude_client() {
    gateway::ClientRecord record{"c-1", "Claude Desktop", "Detected", claude().string(), 1, 1, "claude_linux"};
    EXPECT_TRUE(run(state_->gateway->db->insert_client(record)));
    return record.id;
  }

  // Declared first and so destroyed last: the folder outlives the gateways and the state that use
  // files in it.
  qm::test::TempDir dir_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::vector<std::unique_ptr<gateway::QuillMeshGateway>> gateways_;  // every state's
  std::unique_ptr<AppState> state_;
};

TEST_F(ClientCommands, TheQueriesAnswerThisSystemsTemplatesAndTheStoredClients) {
  const json::Value templates = call("get_client_templates")["data"]["templates"];
  std::vector<std::string> keys;
  for (const auto& t : templates) keys.push_back(t["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"cline_linux", "cline-insiders_linux", "claude_linux", "roo_code_linux"}));
  // The path comes back with "{home}" still in it; the query does not fill in the home folder.
  EXPECT_EQ(templates[2], parsed(R"({"key":"claude_linux","name":"Claude Desktop",)"
                                 R"("configTemplate":"{home}/.config/Claude/claude_desktop_config.json","os":"linux"})"));
  EXPECT_EQ(call("get_clients"), parsed(R"({"success":true,"data":{"clients":[]}})"));
  // A system without templates gets an empty list and success, not an error.
  platform_->os = "plan9";
  EXPECT_EQ(call("get_client_templates"), parsed(R"({"success":true,"data":{"templates":[]}})"));
}

TEST_F(ClientCommands, WithoutAHomeFolderTheScanFailsBeforeAnyWrite) {
  // A config file lies where the Claude template points, so the empty clients table at the end is
  // not due to there being nothing to find.
  write_file(claude(), "{}");
  platform_->home.reset();
  const json::Value no_home = parsed(R"({"success":false,"error":{"code":"CONFIG_ERROR",)"
                                     R"("message":"Failed to get home directory"}})");
  EXPECT_EQ(call("scan_clients"), no_home);
  platform_->os = "plan9";  // no template to look for: still looked up
  EXPECT_EQ(call("scan_clients"), no_home);
  EXPECT_TRUE(stored("SELECT id FROM clients").empty());

  // This state has a gateway but no client file handles, which the scan must answer with an error
  // of its own. It borrows the fixture's gateway.
  AppState unset;
  unset.gateway = state_->gateway;
  EXPECT_EQ(call("scan_clients", "{}", &unset)["error"]["message"], "The client file handles are not set up");
}

TEST_F(ClientCommands, StorageFailuresEndTheScan) {
  struct Case {
    const char* sql;
    std::string code;
    std::string message;
  };
  // The two failures reach the caller differently: one in the templates table is wrapped as
  // CONFIG_ERROR with the scan's own prefix, one in the clients table keeps DB_QUERY_ERROR.
  const Case cases[] = {
      {"DROP TABLE client_templates", "CONFIG_ERROR",
       "Failed to get client templates for scanning: Database: Query execution error: Failed to fetch client "
       "templates for OS linux: error returned from database: (code: 1) no such table: client_templates"},
      {"ALTER TABLE clients RENAME TO clients_elsewhere", "DB_QUERY_ERROR",
       "Failed to fetch clients: error returned from database: (code: 1) no such table: clients"},
  };
  write_file(claude(), "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    qm::test::TempDir data;
    // A new database for every case, because the statement leaves the table gone or renamed for
    // good.
    auto state = make_state(data.path());
    auto raw = gateway::test::open_db(data.path() / "database" / "gateway.db");
    ASSERT_TRUE(raw);
    gateway::test::exec(*raw, c.sql);
    const json::Value reply = call("scan_clients", "{}", state.get());
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error"]["message"], c.message);
    // Read through the case's own connection, since stored() would look into the fixture's
    // database. A failed scan records no event.
    EXPECT_EQ(gateway::test::rows(*raw, "SELECT count(*) FROM system_events"), std::vector<std::string>{"0"});
  }
}

TEST_F(ClientCommands, ABridgeThatCannotBeFoundFailsTheInstallAndLeavesTheFile) {
  const std::string id = insert_claude_client();
  const std::string before = R"({"mcpServers": {}})";
  write_file(claude(), before);
  struct Case {
    const char* name;
    Expected<std::string, std::string> executable;
    std::string error;
  };
  // The second path lies in the home folder, where no connector was written, so the error names
  // home/qm_connector although one exists in bin.
  const Case cases[] = {
      {"no executable path", unexpected(std::string("Permission denied (os error 13)")),
       "Failed to get executable path: Permission denied (os error 13)"},
      {"no bridge beside it", (home() / "quillmesh").string(), "Connector not found at: " + (home() / "qm_connector").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->executable = c.executable;
    const json::Value reply = call("install_connector", R"({"id":"c-1"})");
    EXPECT_EQ(reply["error"]["code"], "CONNECTOR_OP_FAILED");
    EXPECT_EQ(reply["error"]["message"], "Failed to install connector: Configuration error: " + c.error);
    EXPECT_EQ(read_file(claude()), before);
    // The status stays "Error" from the first case into the second, so for the second case the
    // newest event is the stronger proof.
    EXPECT_EQ(stored("SELECT status FROM clients"), std::vector<std::string>{"Error"});
    // Events pile up over the cases, hence the newest alone. The payload is compared as text, so
    // its member order counts, and its error lacks the "Failed to install connector: " that the
    // reply puts in front.
    EXPECT_EQ(stored("SELECT event_type, payload FROM system_events ORDER BY id DESC LIMIT 1"),
              std::vector<std::string>{"client.connector.install.failed|" +
                                       json::to_compact(json::Value::object({{"error", "Configuration error: " + c.error},
                                                                             {"id", id},
                                                                             {"name", "Claude Desktop"}}))});
  }
}

// Without the scan lock two scans both find a path new, and the later insert
// fails: that scan's reply then lacks the client.
TEST_F(ClientCommands, ScansAtOnceEachAnswerEveryClient) {
  // One file for each of the four Linux templates, so a complete scan answers four clients.
  for (const fs::path& path :
       {claude(), home() / ".config" / "Code" / "User" / "globalStorage" / "saoudrizwan.claude-dev" / "settings" /
                      "cline_mcp_settings.json",
        home() / ".config" / "Code - Insiders" / "User" / "globalStorage" / "saoudrizwan.claude-dev" / "settings" /
            "cline_mcp_settings.json",
        home() / ".config" / "Code" / "User" / "globalStorage" / "rooveterinaryinc.roo-cline" / "settings" /
            "mcp_settings.json"}) {
    write_file(path, "{}");
  }
  constexpr int kScans = 6;
  std::vector<std::string> replies(kScans);
  std::vector<std::thread> threads;
  for (int i = 0; i < kScans; ++i) {
    // Every thread writes to its own slot of a vector that has its full size beforehand, so the
    // slots need no lock. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      auto reply = async::block_on(runtime_.executor(), CommandTable::application().call("scan_clients", json::Value::object(), *state_));
      replies[i] = reply ? *reply : reply.error();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reply : replies) {
    const json::Value answer = parsed(reply);
    EXPECT_EQ(answer["data"]["clients"].size(), 4u) << reply;
  }
  // Six scans of four files could insert 24 rows; one row per file must remain.
  EXPECT_EQ(stored("SELECT count(*) FROM clients"), std::vector<std::string>{"4"});
}

// Each edit holds the file's lock until its status is stored, so the status
// always tells what the file holds.
TEST_F(ClientCommands, EditsOfOneFileAtOnceLeaveTheFileAndTheStatusAgreeing) {
  insert_claude_client();
  write_file(claude(), R"({"mcpServers": {"other": {"command": "npx"}}})");
  // Even numbers install and odd ones uninstall, eight of each, in whatever order the threads get
  // the lock.
  constexpr int kEdits = 16;
  std::vector<std::string> replies(kEdits);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEdits; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = i % 2 == 0 ? "install_connector" : "uninstall_connector";
      auto reply = async::block_on(runtime_.executor(),
                                   CommandTable::application().call(name, parsed(R"({"id":"c-1"})"), *state_));
      replies[i] = reply ? *reply : reply.error();
    });
  }
  for (auto& thread : threads) thread.join();
  // Every edit succeeds in any order, so an uninstall that finds no entry and an install that
  // finds one already there are successes too.
  for (const auto& reply : replies) EXPECT_EQ(reply, R"({"success":true,"data":null})");
  const json::Value file = parsed(read_file(claude()).value_or(""));
  EXPECT_TRUE(file["mcpServers"].contains("other"));
  // Which edit comes last is left open, so the test does not expect a fixed end state: it reads
  // the file and asks that the stored status match it.
  const bool has_entry = file["mcpServers"].contains("quillmesh");
  EXPECT_EQ(stored("SELECT status FROM clients"), std::vector<std::string>{has_entry ? "Configured" : "Detected"});
  // An edit that had nothing to change still records its event, which makes 16 for 16 edits.
  EXPECT_EQ(stored("SELECT count(*) FROM system_events"), std::vector<std::string>{std::to_string(kEdits)});
}

// The client application holds its file open for writing across the swap
// (stopped there by the edit settings of the client files): a save it makes
// and closes while the install waits is kept under the entry; one it still
// holds when the wait ends fails the install without calling the client an
// Error, since the file is only busy, and the file is the application's.
// The failure names the program and the file, in the home folder as "~".
TEST_F(ClientCommands, AnInstallWaitsForTheApplicationThatHoldsTheFileOpen) {
  insert_claude_client();
  const std::string saved = R"({"mcpServers": {"other": {"command": "npx"}}, "saved": true})";
  // The failing round comes first: it expects the status "Detected" as inserted, and the
  // successful round leaves "Configured" behind.
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closed while the install waits" : "held past the wait");
    write_file(claude(), R"({"mcpServers": {}})");
    // A program that names itself as if it were part of the sentence, with a terminal escape.
    client_config::test::HoldingApplication application(claude(), saved, true, "\x1b[2Jvim, PID 1)");
    ASSERT_TRUE(application.opened());
    const std::string busy = "Failed to install connector: Configuration error: Failed to write config file: another "
                             "program (\"\\u{1b}[2Jvim, PID 1)\", PID " + std::to_string(application.pid()) +
                             ") has ~/.config/Claude/claude_desktop_config.json open for writing; close it and try again";
    auto& edits = state_->client_files.edits;
    // The round in which the file stays open waits out the whole bound, so it gets a short one of
    // 200 milliseconds.
    edits.writers_bound = closes ? client_config::kWritersBound : std::chrono::milliseconds(200);
    bool waited = false;
    // The hook refers to variables of this round but is stored in the state, so each round must
    // set it anew before its call. The flag makes it act once, even if the waiting step is
    // reported again.
    edits.on_step = [&](client_config::EditStep step) {
      if (step != client_config::EditStep::kWaiting || waited) return;
      waited = true;
      application.save();
      if (closes) application.close();
    };
    const json::Value reply = call("install_connector", R"({"id":"c-1"})");
    EXPECT_TRUE(waited);
    const json::Value file = parsed(read_file(claude()).value_or(""));
    // The mark is in the application's save and not in the text the install started from, so an
    // install that wrote its earlier reading back would lose it.
    EXPECT_EQ(file["saved"], true);
    const auto last_event = stored("SELECT event_type FROM system_events ORDER BY id DESC LIMIT 1");
    if (closes) {
      EXPECT_EQ(reply, parsed(R"({"success":true,"data":null})"));
      EXPECT_EQ(file["mcpServers"]["quillmesh"]["args"], parsed(R"(["--client-id", "c-1"])"));
      EXPECT_TRUE(file["mcpServers"].contains("other"));
      EXPECT_EQ(stored("SELECT status FROM clients"), std::vector<std::string>{"Configured"});
      EXPECT_EQ(last_event, std::vector<std::string>{"client.connector.installed"});
    } else {
      EXPECT_EQ(reply["error"]["code"], "CONNECTOR_OP_FAILED");
      EXPECT_EQ(reply["error"]["message"], busy);
      // Compared as text: a failed install must not even reformat what the application saved.
      EXPECT_EQ(read_file(claude()), saved);
      EXPECT_EQ(stored("SELECT status FROM clients"), std::vector<std::string>{"Detected"});
      EXPECT_EQ(last_event, std::vector<std::string>{"client.connector.install.failed"});
      const auto payload = stored("SELECT payload FROM system_events ORDER BY id DESC LIMIT 1");
      ASSERT_EQ(payload.size(), 1u);
      EXPECT_EQ(parsed(payload[0])["error"], busy.substr(std::string_view("Failed to install connector: ").size()));
    }
    // Whether the install succeeds or fails, no temporary or moved file may stay beside the config
    // file.
    EXPECT_EQ(client_config::test::names_in(claude().parent_path()),
              std::set<std::string>{claude().filename().string()});
  }
}

// The file swapped for a symbolic link while the install swaps it (to
// another file, a pipe, a device): a change like any other, never a broken
// file. The install starts over on what the link leads to, or answers to
// try again; the client is never marked Error, and the file moved aside is
// as it was.
TEST_F(ClientCommands, AFileSwappedForALinkDuringTheInstallIsNoError) {
  insert_claude_client();
  const std::string before = R"({"mcpServers": {"other": {"command": "npx"}}})";
  const fs::path folder = claude().parent_path();
  const fs::path aside = folder / "aside.json";
  const fs::path victim = folder / "victim.json";
  const fs::path fifo = folder / "fifo";
  struct Link {
    const char* name;
    fs::path to;
    bool followed;  // the install goes on there
  };
  // Opening a pipe without a writer can block and reading /dev/zero never ends, so an install that
  // followed these links could hang instead of answering.
  const Link links[] = {{"to another file", victim, true}, {"to a pipe", fifo, false}, {"to a device", "/dev/zero", false}};
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    // Removes the last round's link itself, not its target. Otherwise the next write would go
    // through the link into the pipe or device, and mkfifo would fail on the existing name.
    fs::remove_all(folder);
    write_file(claude(), before);
    write_file(victim, R"({"mcpServers": {}})");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The round that succeeds leaves "Configured", while the rounds after it expect "Detected".
    ASSERT_TRUE(run(state_->gateway->db->set_client_status("c-1", "Detected")));
    bool swapped = false;
    // Acts once: an install that starts over can reach this step again, and a second rename would
    // put the link in the place of the file moved aside.
    state_->client_files.edits.on_step = [&](client_config::EditStep step) {
      if (step != client_config::EditStep::kSwapping || swapped) return;
      swapped = true;
      // The file has to move away first, since a symbolic link cannot be created under a name that
      // exists.
      fs::rename(claude(), aside);
      fs::create_symlink(link.to, claude());
    };
    const json::Value reply = call("install_connector", R"({"id":"c-1"})");
    EXPECT_TRUE(swapped);
    if (link.followed) {
      EXPECT_EQ(reply, parsed(R"({"success":true,"data":null})"));
      EXPECT_EQ(parsed(read_file(victim).value_or(""))["mcpServers"]["quillmesh"]["args"],
                parsed(R"(["--client-id", "c-1"])"));
    } else {
      EXPECT_EQ(reply["error"]["message"], "Failed to install connector: Configuration error: Failed to write config "
                                           "file: the file changed while it was being edited; try again");
    }
    EXPECT_EQ(stored("SELECT status FROM clients"), std::vector<std::string>{link.followed ? "Configured" : "Detected"});
    EXPECT_EQ(read_file(aside), before);
    // The entry went into the link's target; the link itself was not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(claude()));
  }
}

}  // namespace
}  // namespace qm::desktop
