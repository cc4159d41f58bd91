// The schema that the migrations leave behind, its rules, and the upgrade
// paths from older databases.
#include "db_test_support.hpp"

#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::int64_t kRooCode = 20250429191800;

class Schema : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  std::unique_ptr<sqlite::Connection> db = migrated_db(dir / "gateway.db");

  std::vector<std::string> columns(const std::string& table) {
    return rows(*db, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk"
                     " FROM pragma_table_info('" + table + "')");
  }
  std::vector<std::string> foreign_keys(const std::string& table) {
    return rows(*db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table +
                         "') ORDER BY \"from\"");
  }
};

TEST_F(Schema, TablesColumnsAndKeysAfterEveryMigration) {
  ASSERT_TRUE(db);
  EXPECT_THAT(rows(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("_qm_migrations", "client_servers", "client_templates", "clients", "oauth_credentials",
                          "server_templates", "servers", "settings", "system_events"));
  const std::string time = "strftime('%s', 'now') * 1000.0";
  EXPECT_THAT(columns("servers"),
              ElementsAre("id TEXT 1 - 1", "name TEXT 1 - 0", "transport TEXT 1 - 0", "created_at REAL 1 " + time + " 0",
                          "updated_at REAL 1 " + time + " 0", "command TEXT 0 - 0", "env TEXT 0 - 0", "url TEXT 0 - 0",
                          "description TEXT 0 - 0", "discovered TEXT 0 - 0", "template_key TEXT 0 - 0",
                          "discovered_bytes INTEGER 0 - 0"));
  EXPECT_THAT(foreign_keys("servers"), ElementsAre("template_key|server_templates|key|SET NULL"));
  EXPECT_THAT(columns("clients"),
              ElementsAre("id TEXT 1 - 1", "name TEXT 1 - 0", "status TEXT 1 'Detected' 0", "config_path TEXT 1 - 0",
                          "created_at REAL 1 " + time + " 0", "updated_at REAL 1 " + time + " 0",
                          "template_key TEXT 0 - 0"));
  EXPECT_THAT(foreign_keys("clients"), ElementsAre("template_key|client_templates|key|SET NULL"));
  EXPECT_THAT(rows(*db, "SELECT name FROM pragma_index_info((SELECT name FROM pragma_index_list('clients')"
                        " WHERE origin = 'u'))"),
              ElementsAre("config_path"));
  EXPECT_THAT(columns("client_servers"), ElementsAre("client_id TEXT 1 - 1", "server_id TEXT 1 - 2"));
  EXPECT_THAT(foreign_keys("client_servers"),
              ElementsAre("client_id|clients|id|CASCADE", "server_id|servers|id|CASCADE"));
  EXPECT_THAT(columns("client_templates"),
              ElementsAre("key TEXT 1 - 1", "name TEXT 1 - 0", "config_template TEXT 1 - 0", "os TEXT 1 - 0"));
  EXPECT_THAT(columns("server_templates"),
              ElementsAre("key TEXT 1 - 1", "name TEXT 1 - 0", "description TEXT 1 - 0", "transport TEXT 1 - 0",
                          "command TEXT 0 - 0", "env TEXT 0 - 0", "url TEXT 0 - 0"));
  EXPECT_THAT(columns("system_events"),
              ElementsAre("id TEXT 1 - 1", "source TEXT 1 - 0", "event_type TEXT 1 - 0", "payload TEXT 0 - 0"));
  EXPECT_THAT(columns("oauth_credentials"),
              ElementsAre("url_hash TEXT 1 - 1", "url TEXT 1 - 0", "credentials TEXT 1 - 0", "created_at REAL 1 - 0",
                          "updated_at REAL 1 - 0"));
  EXPECT_THAT(columns("settings"),
              ElementsAre("key TEXT 0 - 1", "value TEXT 1 - 0", "last_modified INTEGER 1 unixepoch() 0"));
  EXPECT_THAT(columns("_qm_migrations"),
              ElementsAre("version BIGINT 0 - 1", "description TEXT 1 - 0",
                          "installed_on TIMESTAMP 1 CURRENT_TIMESTAMP 0", "success BOOLEAN 1 - 0",
                          "checksum BLOB 1 - 0", "execution_time BIGINT 1 - 0"));
}

TEST_F(Schema, IndexesTriggersAndNoLeftovers) {
  ASSERT_TRUE(db);
  EXPECT_THAT(rows(*db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                        " ORDER BY name"),
              ElementsAre("idx_client_servers_client_id|client_servers", "idx_client_servers_server_id|client_servers",
                          "idx_clients_config_path|clients", "idx_oauth_credentials_url|oauth_credentials",
                          "idx_system_events_event_type|system_events", "idx_system_events_source|system_events"));
  EXPECT_THAT(rows(*db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAre("tgr_clients_update_updated_at|clients", "tgr_servers_update_updated_at|servers"));
  EXPECT_THAT(rows(*db, "SELECT name FROM sqlite_master WHERE sql LIKE '%''sse''%' OR name GLOB '*_temp'"
                        " OR name GLOB '*_new' OR name GLOB '*_old' OR name GLOB '*_sse' OR name GLOB '*streamable*'"
                        " OR name GLOB '*oauth_tokens*' OR name GLOB '*timestamp*'"),
              IsEmpty());
}

TEST_F(Schema, SeedRowsAndEmptyTables) {
  ASSERT_TRUE(db);
  const char* const kCline = "saoudrizwan.claude-dev";
  EXPECT_THAT(
      rows(*db, "SELECT key, name, os, config_template FROM client_templates"),
      ElementsAreArray(std::vector<std::string>{
          std::string("cline_macos|Cline|macos|{home}/Library/Application Support/Code/User/globalStorage/") + kCline +
              "/settings/cline_mcp_settings.json",
          std::string("cline-insiders_macos|Cline (Insiders)|macos|{home}/Library/Application Support/Code - "
                      "Insiders/User/globalStorage/") +
              kCline + "/settings/cline_mcp_settings.json",
          "claude_macos|Claude Desktop|macos|{home}/Library/Application Support/Claude/claude_desktop_config.json",
          std::string(R"(cline_windows|Cline|windows|{home}\\AppData\\Roaming\\Code\\User\\globalStorage\\)") + kCline +
              R"(\\settings\\cline_mcp_settings.json)",
          std::string(R"(cline-insiders_windows|Cline (Insiders)|windows|{home}\\AppData\\Roaming\\Code - Insiders\\User\\globalStorage\\)") +
              kCline + R"(\\settings\\cline_mcp_settings.json)",
          R"(claude_windows|Claude Desktop|windows|{home}\\AppData\\Roaming\\Claude\\claude_desktop_config.json)",
          std::string("cline_linux|Cline|linux|{home}/.config/Code/User/globalStorage/") + kCline +
              "/settings/cline_mcp_settings.json",
          std::string("cline-insiders_linux|Cline (Insiders)|linux|{home}/.config/Code - Insiders/User/globalStorage/") +
              kCline + "/settings/cline_mcp_settings.json",
          "claude_linux|Claude Desktop|linux|{home}/.config/Claude/claude_desktop_config.json",
          "roo_code_macos|Roo Code|macos|{home}/Library/Application "
          "Support/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json",
          R"(roo_code_windows|Roo Code|windows|{home}\\AppData\\Roaming\\Code\\User\\globalStorage\\rooveterinaryinc.roo-cline\\settings\\mcp_settings.json)",
          "roo_code_linux|Roo Code|linux|{home}/.config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
          "mcp_settings.json",
      }));
  EXPECT_THAT(
      rows(*db, "SELECT key, name, description, transport, command, env, url FROM server_templates"),
      ElementsAre("stdio-sequential-thinking|Sequential Thinking|Example server demonstrating sequential task "
                  "execution.|stdio|npx -y @modelcontextprotocol/server-sequential-thinking|{}|NULL",
                  "stdio-slack|Slack Integration|Connect to Slack channels and interact with messages.|stdio|npx -y "
                  "@modelcontextprotocol/server-slack|{\"SLACK_BOT_TOKEN\":\"xoxb-your-bot-token\",\"SLACK_TEAM_ID\":"
                  "\"T01234567\"}|NULL"));
  // The placeholder token has the length of a real one's prefix form.
  EXPECT_EQ(value(*db, "SELECT length(json_extract(env, '$.SLACK_BOT_TOKEN')) FROM server_templates"
                       " WHERE key = 'stdio-slack'"),
            "19");
  for (const char* table : {"settings", "servers", "clients", "client_servers", "system_events", "oauth_credentials"}) {
    EXPECT_EQ(value(*db, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  EXPECT_THAT(rows(*db, "SELECT version, description, success, length(checksum), execution_time >= 0"
                        " FROM _qm_migrations ORDER BY version"),
              ElementsAre("20250411062900|consolidated schema|1|48|1", "20250412080004|add system events|1|48|1",
                          "20250416194353|remove theme setting|1|48|1", "20250419124900|add oauth fields|1|48|1",
                          "20250419125800|create oauth tokens table|1|48|1",
                          "20250420153800|remove oauth enabled field|1|48|1",
                          "20250421000000|use uuidv7 for events and drop timestamp|1|48|1",
                          "20250429191800|add roo code client template|1|48|1",
                          "20260901000000|use streamable http transport|1|48|1",
                          "20260901010000|store mcp library oauth credentials|1|48|1",
                          "20260920000000|store discovery in one form|1|48|1"));
}

// Rows that every rule below starts from.
constexpr const char* kFixture =
    "INSERT INTO clients (id, name, config_path, template_key) VALUES ('c1', 'One', '/c1.json', 'claude_linux');"
    "INSERT INTO servers (id, name, transport, template_key) VALUES ('s1', 'S1', 'stdio', 'stdio-slack');"
    "INSERT INTO servers (id, name, transport) VALUES ('s2', 'S2', 'http');"
    "INSERT INTO client_servers VALUES ('c1', 's1'), ('c1', 's2');";

TEST_F(Schema, ConstraintsRefuseRowsOutsideTheRules) {
  ASSERT_TRUE(db);
  exec(*db, kFixture);
  struct Case {
    const char* sql;
    int code;
  };
  constexpr int kCheck = 275, kUnique = 2067, kPrimaryKey = 1555, kForeignKey = 787;
  const Case cases[] = {
      {"INSERT INTO servers (id, name, transport) VALUES ('x', 'X', 'sse')", kCheck},
      {"INSERT INTO servers (id, name, transport) VALUES ('x', 'X', 'STDIO')", kCheck},
      {"INSERT INTO server_templates (key, name, description, transport) VALUES ('x', 'X', 'd', 'sse')", kCheck},
      {"INSERT INTO clients (id, name, status, config_path) VALUES ('x', 'X', 'Unknown', '/x.json')", kCheck},
      {"INSERT INTO client_templates VALUES ('x', 'X', '{home}/x', 'Windows')", kCheck},
      {"INSERT INTO system_events (id, source, event_type) VALUES ('e', 'gateway', 't')", kCheck},
      {"INSERT INTO clients (id, name, config_path) VALUES ('c2', 'Two', '/c1.json')", kUnique},
      {"INSERT INTO servers (id, name, transport) VALUES ('s1', 'Again', 'stdio')", kPrimaryKey},
      {"INSERT INTO client_servers VALUES ('c1', 's1')", kPrimaryKey},
      {"INSERT INTO client_servers VALUES ('c1', 'nope')", kForeignKey},
      {"INSERT INTO servers (id, name, transport, template_key) VALUES ('x', 'X', 'stdio', 'nope')", kForeignKey},
  };
  for (const auto& c : cases) {
    auto done = db->execute_batch(c.sql);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().code, c.code) << c.sql << ": " << done.error().to_string();
  }
  EXPECT_EQ(value(*db, "SELECT status FROM clients WHERE id = 'c1'"), "Detected");
}

TEST_F(Schema, DeletesCascadeOrClearTemplateKeys) {
  ASSERT_TRUE(db);
  exec(*db, kFixture);
  exec(*db, "DELETE FROM servers WHERE id = 's2'");
  EXPECT_THAT(rows(*db, "SELECT server_id FROM client_servers"), ElementsAre("s1"));
  exec(*db, "DELETE FROM server_templates WHERE key = 'stdio-slack'");
  EXPECT_EQ(value(*db, "SELECT ifnull(template_key, 'NULL') FROM servers WHERE id = 's1'"), "NULL");
  exec(*db, "DELETE FROM client_templates WHERE key = 'claude_linux'");
  EXPECT_EQ(value(*db, "SELECT ifnull(template_key, 'NULL') FROM clients WHERE id = 'c1'"), "NULL");
  exec(*db, "DELETE FROM clients WHERE id = 'c1'");
  EXPECT_THAT(rows(*db, "SELECT * FROM client_servers"), IsEmpty());
}

TEST_F(Schema, UpdatesSetUpdatedAtToTheWholeSecond) {
  ASSERT_TRUE(db);
  exec(*db, kFixture);
  exec(*db, "UPDATE servers SET updated_at = 1.5, created_at = 2.5 WHERE id = 's1'");
  exec(*db, "UPDATE clients SET status = 'Configured', updated_at = 1.5 WHERE id = 'c1'");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const char* table : {"servers", "clients"}) {
    const double updated = std::stod(value(*db, std::string("SELECT updated_at FROM ") + table + " LIMIT 1"));
    EXPECT_EQ(static_cast<std::int64_t>(updated) % 1000, 0) << table;
    EXPECT_NEAR(updated, static_cast<double>(now_ms), 5000.0) << table;
  }
  // The statement's own value of another column stays.
  EXPECT_EQ(value(*db, "SELECT created_at FROM servers WHERE id = 's1'"), "2.5");
  // Inserts keep the times they were given.
  exec(*db, "INSERT INTO servers (id, name, transport, created_at, updated_at) VALUES ('s3', 'S3', 'stdio', 1.25, 1.25)");
  EXPECT_EQ(value(*db, "SELECT updated_at FROM servers WHERE id = 's3'"), "1.25");
}

// A database written by an older build, upgraded by this one.
class Upgrade : public ::testing::Test {
 protected:
  qm::test::TempDir dir;

  std::unique_ptr<sqlite::Connection> upgrade(std::unique_ptr<sqlite::Connection> db) {
    auto done = db::run_migrations(*db, db::embedded_migrations());
    EXPECT_TRUE(done) << done.error();
    return db;
  }
};

TEST_F(Upgrade, SseServersBecomeHttpWithTemplatesAndAssociations) {
  auto db = migrated_db(dir / "gateway.db", kRooCode);
  ASSERT_TRUE(db);
  exec(*db,
       "INSERT INTO server_templates (key, name, description, transport, url) VALUES ('remote', 'R', 'd', 'sse', 'u');"
       "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/c1.json'), ('c2', 'Two', '/c2.json');"
       "INSERT INTO servers (id, name, transport, url, template_key, created_at, updated_at)"
       " VALUES ('s1', 'S1', 'sse', 'http://x', 'remote', 1.5, 2.5);"
       "INSERT INTO servers (id, name, transport, command, template_key) VALUES ('s2', 'S2', 'stdio', 'c', 'stdio-slack');"
       "INSERT INTO client_servers VALUES ('c1', 's1'), ('c1', 's2'), ('c2', 's1');");
  db = upgrade(std::move(db));
  EXPECT_THAT(rows(*db, "SELECT id, transport, url, command, template_key FROM servers ORDER BY id"),
              ElementsAre("s1|http|http://x|NULL|remote", "s2|stdio|NULL|c|stdio-slack"));
  EXPECT_EQ(value(*db, "SELECT created_at || ' ' || updated_at FROM servers WHERE id = 's1'"), "1.5 2.5");
  EXPECT_THAT(rows(*db, "SELECT key, transport FROM server_templates ORDER BY key"),
              ElementsAre("remote|http", "stdio-sequential-thinking|stdio", "stdio-slack|stdio"));
  EXPECT_THAT(rows(*db, "SELECT client_id, server_id FROM client_servers ORDER BY 1, 2"),
              ElementsAre("c1|s1", "c1|s2", "c2|s1"));
  // The rebuilt tables still enforce their keys.
  exec(*db, "DELETE FROM servers WHERE id = 's1'");
  EXPECT_THAT(rows(*db, "SELECT client_id, server_id FROM client_servers"), ElementsAre("c1|s2"));
  exec(*db, "DELETE FROM server_templates WHERE key = 'stdio-slack'");
  EXPECT_EQ(value(*db, "SELECT ifnull(template_key, 'NULL') FROM servers WHERE id = 's2'"), "NULL");
  EXPECT_THAT(rows(*db, "PRAGMA foreign_key_check"), IsEmpty());
}

TEST_F(Upgrade, DroppingOauthEnabledKeepsAssociations) {
  auto db = migrated_db(dir / "gateway.db", 20250419125800);
  ASSERT_TRUE(db);
  exec(*db,
       "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/c1.json');"
       "INSERT INTO servers (id, name, transport, oauth_enabled) VALUES ('s1', 'S1', 'sse', 1), ('s2', 'S2', 'stdio', NULL);"
       "INSERT INTO client_servers VALUES ('c1', 's1'), ('c1', 's2');"
       "INSERT INTO oauth_tokens VALUES ('h', 'http://x', 'secret', NULL, 'bearer', NULL, 1.0, 1.0);"
       "INSERT INTO system_events VALUES ('e1', 12.5, 'Gateway', 'server.created', NULL);");
  db = upgrade(std::move(db));
  EXPECT_THAT(rows(*db, "SELECT client_id, server_id FROM client_servers ORDER BY 2"), ElementsAre("c1|s1", "c1|s2"));
  EXPECT_EQ(value(*db, "SELECT count(*) FROM pragma_table_info('servers') WHERE name = 'oauth_enabled'"), "0");
  EXPECT_THAT(rows(*db, "SELECT * FROM system_events"), ElementsAre("e1|Gateway|server.created|NULL"));
  // Stored tokens of the old table are gone with it.
  EXPECT_EQ(value(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%oauth_tokens%'"), "0");
  EXPECT_EQ(value(*db, "SELECT count(*) FROM oauth_credentials"), "0");
}

// The schema as text, for comparing two databases: every object's SQL
// (without the quotes that a rename adds) and each table's row count.
std::vector<std::string> snapshot(sqlite::Connection& db) {
  std::vector<std::string> out;
  for (auto& row : rows(db, "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master"
                            " WHERE name NOT LIKE 'sqlite_%' AND name <> '_qm_migrations' ORDER BY type, name")) {
    std::erase_if(row, [](char c) { return c == '"' || c == ' ' || c == '\r' || c == '\n'; });
    out.push_back(row);
  }
  for (auto& table : rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                              " AND name <> '_qm_migrations' ORDER BY name")) {
    out.push_back(table + " rows " + value(db, "SELECT count(*) FROM " + table));
  }
  return out;
}

// Each down text takes the schema back to what it was before its up text,
// without losing rows.
TEST_F(Upgrade, EveryDownRevertsItsUp) {
  const auto& set = db::embedded_migrations();
  std::int64_t previous = 0;
  for (std::size_t i = 0; i + 1 < set.size(); i += 2) {
    const db::Migration& down = set[i];
    const db::Migration& up = set[i + 1];
    ASSERT_EQ(down.version, up.version);
    SCOPED_TRACE(up.version);
    qm::test::TempDir scratch;
    auto db = previous == 0 ? open_db(scratch / "gateway.db") : migrated_db(scratch / "gateway.db", previous);
    ASSERT_TRUE(db);
    if (previous != 0) {
      exec(*db, "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/c1.json');"
                "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio');"
                "INSERT INTO client_servers VALUES ('c1', 's1');");
    }
    const auto before = snapshot(*db);
    exec(*db, up.sql);
    exec(*db, down.sql);
    EXPECT_EQ(snapshot(*db), before);
    EXPECT_THAT(rows(*db, "PRAGMA foreign_key_check"), IsEmpty());
    previous = up.version;
  }
}

}  // namespace
}  // namespace qm::gateway::test
