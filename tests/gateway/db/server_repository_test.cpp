#include "db_test_support.hpp"

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/log_capture.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kEmptyDiscovered =
    R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";

ServerFormData files_form(std::string transport) {
  ServerFormData form;
  form.name = "Files";
  form.transport = std::move(transport);
  form.command = "npx -y files";
  form.env = EnvMap{{"API_KEY", "k1"}, {"HOME", "/h"}};
  form.url = "http://127.0.0.1:9/mcp";
  form.description = "local files";
  form.template_key = "stdio-slack";
  return form;
}

class ServerRepository : public StorageTest {
 protected:
  Result<std::string> save(std::optional<std::string> id, ServerFormData data) {
    return run(db->upsert_server(std::move(id), std::move(data)));
  }
  std::string stored(const std::string& id, const std::string& columns) {
    return value(*raw, "SELECT " + columns + " FROM servers WHERE id = '" + id + "'");
  }
};

TEST_F(ServerRepository, EmptyTable) {
  EXPECT_THAT(run(db->list_servers()).value(), IsEmpty());
  EXPECT_THAT(run(db->list_servers_for_client("c1")).value(), IsEmpty());
  auto missing = run(db->get_server_by_id("s1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(gateway_error_display(missing.error()), "Database: Entity not found: Server with id 's1'");
}

TEST_F(ServerRepository, CreateStoresWhatTheTransportUsesAndReadsBack) {
  auto id = save(std::nullopt, files_form("stdio"));
  ASSERT_TRUE(id) << gateway_error_debug(id.error());
  auto uuid = Uuid::parse(*id);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->version(), 4);
  EXPECT_EQ(*id, uuid->to_string());
  EXPECT_EQ(stored(*id, "command || '|' || env || '|' || ifnull(url, 'NULL') || '|' || discovered"),
            std::string(R"(npx -y files|{"API_KEY":"k1","HOME":"/h"}|NULL|)") + kEmptyDiscovered);
  EXPECT_EQ(stored(*id, "created_at = updated_at AND created_at = CAST(created_at AS INTEGER)"), "1");

  auto record = run(db->get_server_by_id(*id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "Files");
  EXPECT_EQ(record->transport, "stdio");
  EXPECT_EQ(record->env, (EnvMap{{"API_KEY", "k1"}, {"HOME", "/h"}}));
  EXPECT_FALSE(record->url);
  EXPECT_EQ(record->description, "local files");
  EXPECT_EQ(record->template_key, "stdio-slack");
  EXPECT_EQ(record->discovered, DiscoveredOnServer{});
  EXPECT_EQ(record->created_at, record->updated_at);
  EXPECT_THAT(run(db->list_servers()).value(), ElementsAre(*record));
}

TEST_F(ServerRepository, TransportDecidesTheStoredColumns) {
  struct Case {
    const char* transport;
    bool empty_env;
    const char* columns;  // command|env|url, or the start of the failure text
  };
  const Case cases[] = {
      {"stdio", false, R"(npx -y files|{"API_KEY":"k1","HOME":"/h"}|NULL)"},
      {"stdio", true, "npx -y files|NULL|NULL"},
      {"http", false, "NULL|NULL|http://127.0.0.1:9/mcp"},
      {"sse", false, nullptr},
      {"STDIO", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    auto data = files_form(c.transport);
    if (c.empty_env) data.env = EnvMap{};
    auto id = save(std::nullopt, std::move(data));
    if (!c.columns) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind(), GatewayError::Kind::DbQuery);
      EXPECT_THAT(*id.error().text(), StartsWith("Failed to create server "));
      EXPECT_THAT(*id.error().text(), HasSubstr(": error returned from database: (code: 275) CHECK constraint failed"));
      continue;
    }
    ASSERT_TRUE(id);
    EXPECT_EQ(stored(*id, "ifnull(command, 'NULL') || '|' || ifnull(env, 'NULL') || '|' || ifnull(url, 'NULL')"),
              c.columns);
  }
  EXPECT_EQ(value(*raw, "SELECT count(*) FROM servers"), "3");
  // An empty environment reads back absent, not empty.
  auto listed = run(db->list_servers()).value();
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const ServerRecord& r) { return !r.env; }), 2);
}

TEST_F(ServerRepository, UpdateKeepsCreationAndLetsTheTriggerSetUpdatedAt) {
  auto id = save(std::nullopt, files_form("stdio"));
  ASSERT_TRUE(id);
  exec(*raw, "UPDATE servers SET created_at = 1000.5, updated_at = 1000.5 WHERE id = '" + *id + "'");
  auto changed = files_form("http");
  changed.name = "Remote";
  changed.template_key.reset();
  auto again = save(*id, std::move(changed));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  auto record = run(db->get_server_by_id(*id)).value();
  EXPECT_EQ(record.name, "Remote");
  EXPECT_EQ(record.created_at, 1000.5);
  EXPECT_EQ(static_cast<std::int64_t>(record.updated_at) % 1000, 0);
  EXPECT_GT(record.updated_at, 1000.5);
  EXPECT_FALSE(record.template_key);  // a form without a key clears it
  EXPECT_FALSE(record.command);

  auto missing = save("no-such-id", files_form("stdio"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), GatewayError::db_not_found("Server", "no-such-id"));
  EXPECT_EQ(value(*raw, "SELECT count(*) FROM servers"), "1");
}

TEST_F(ServerRepository, UnknownTemplateKeyIsRefusedByTheForeignKey) {
  auto data = files_form("stdio");
  data.template_key = "no-such-template";
  auto id = save(std::nullopt, std::move(data));
  ASSERT_FALSE(id);
  EXPECT_THAT(*id.error().text(), HasSubstr("(code: 787) FOREIGN KEY constraint failed"));
}

TEST_F(ServerRepository, StoredValuesThatDoNotReadBack) {
  struct Case {
    const char* env;
    const char* discovered;
    const char* failure;  // nullptr: reads back
  };
  const Case cases[] = {
      {"not json", nullptr, "expected ident at line 1 column 2"},
      {R"({"A":1})", nullptr, "invalid type: integer, expected a string"},
      {"[]", nullptr, "invalid type: sequence, expected a map"},
      {"", nullptr, "EOF while parsing a value at line 1 column 0"},
      {nullptr, R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[]})", "missing field `capabilities`"},
      {"null", "null", nullptr},
      {"{}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : c.discovered);
    exec(*raw, "DELETE FROM servers");
    auto insert = raw->prepare("INSERT INTO servers (id, name, transport, env, discovered) VALUES ('bad', 'B', 'stdio', ?, ?)");
    ASSERT_TRUE(insert);
    insert->bind(1, c.env ? std::optional<std::string>(c.env) : std::nullopt);
    insert->bind(2, c.discovered ? std::optional<std::string>(c.discovered) : std::nullopt);
    ASSERT_TRUE(insert->execute());
    exec(*raw, "INSERT INTO servers (id, name, transport) VALUES ('good', 'G', 'stdio')");

    log::ScopedCapture capture(log::LevelFilter::Warn);
    auto listed = run(db->list_servers());
    ASSERT_TRUE(listed);
    auto got = run(db->get_server_by_id("bad"));
    if (!c.failure) {
      EXPECT_EQ(listed->size(), 2u);
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->discovered);
      EXPECT_EQ(got->env.has_value(), std::string(c.env) == "{}");
      continue;
    }
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, "good");
    ASSERT_EQ(capture->for_target("system:proxy").size(), 1u);
    EXPECT_EQ(capture->for_target("system:proxy")[0].message, std::string("Failed to convert server record: ") + c.failure);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), GatewayError::db_conversion(c.failure));
  }
}

// A stored text that is not UTF-8 (an older build's, or a hand edit with
// sqlite3, which checks neither keys nor constraints), in any column: every
// listing answers, with U+FFFD in place of the bad bytes (its id followed by
// the bytes they stand for), and the server is read and removed by the id it
// is listed under.
TEST_F(ServerRepository, TextThatIsNotUtf8IsListedWithReplacementCharacters) {
  exec(*raw, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON");
  // The column's stored value, '#' standing for the byte 0xFF; `json`: a JSON text.
  struct Case {
    const char* column;
    std::string text;
    bool json = false;
  };
  const Case cases[] = {
      {"id", "bad-#"},
      {"name", "Files #"},
      {"transport", "stdio#"},
      {"command", "npx files-#"},
      {"env", R"({"API_KEY":"sk-#"})", true},
      {"url", "http://127.0.0.1:9/#"},
      {"description", "caf# files"},
      {"discovered", R"({"tools":[],"prompts":[{"name":"p#"}],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       true},
      {"template_key", "stdio-#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    exec(*raw, "DELETE FROM client_servers; DELETE FROM servers; DELETE FROM clients;"
               "INSERT INTO servers (id, name, transport) VALUES ('good', 'G', 'stdio');"
               "INSERT INTO servers (id, name, transport) VALUES ('bad', 'B', 'stdio');"
               "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/1');");
    exec(*raw, fmt::format("UPDATE servers SET {} = {} WHERE id = 'bad'", c.column, not_utf8_sql(c.text)));
    // Beside a discovery, the length of its text as listed: the JSON listing
    // would hand such a text on unread.
    exec(*raw, fmt::format("UPDATE servers SET discovered_bytes = {} WHERE discovered IS NOT NULL",
                           listed_text(c.text).size()));
    const std::string column = c.column;
    const std::string id = column == "id" ? listed_id(c.text) : "bad";
    exec(*raw, "INSERT INTO client_servers SELECT 'c1', id FROM servers");

    auto listed = run(db->list_servers());
    ASSERT_TRUE(listed) << gateway_error_debug(listed.error());
    EXPECT_EQ(listed->size(), 2u);
    auto json_listing = run(db->list_servers_json());
    ASSERT_TRUE(json_listing) << gateway_error_debug(json_listing.error());
    EXPECT_TRUE(is_valid_utf8(*json_listing));
    std::string written = "[";
    for (const auto& record : *listed) {
      if (written.size() > 1) written += ',';
      serialize_server_record(record, written);
    }
    EXPECT_EQ(*json_listing, written + "]");
    const std::string text = column == "id" ? id : listed_text(c.text);
    const std::string shown = c.json ? text : json::to_compact(json::Value(text));
    EXPECT_THAT(*json_listing, HasSubstr(shown));
    auto for_client = run(db->list_servers_for_client("c1"));
    ASSERT_TRUE(for_client) << gateway_error_debug(for_client.error());
    EXPECT_EQ(for_client->size(), 2u);
    auto ids = run(db->get_server_ids_for_client("c1"));
    ASSERT_TRUE(ids) << gateway_error_debug(ids.error());
    EXPECT_THAT(*ids, ::testing::UnorderedElementsAre("good", id));
    auto one = run(db->get_server_by_id(id));
    ASSERT_TRUE(one) << gateway_error_debug(one.error());
    EXPECT_EQ(one->name, column == "name" ? listed_text(c.text) : "B");
    EXPECT_EQ(one->id, id);

    ASSERT_TRUE(run(db->delete_server(id)));
    EXPECT_THAT(rows(*raw, "SELECT id FROM servers"), ElementsAre("good"));
    EXPECT_THAT(rows(*raw, "SELECT server_id FROM client_servers"), ElementsAre("good"));
  }
  // A discovery that the bad byte leaves no JSON, its length recorded as
  // though of the listed text: left out of both listings, which stay JSON.
  const std::string broken = R"({"tools":#[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";
  exec(*raw, fmt::format("DELETE FROM client_servers; DELETE FROM servers;"
                         "INSERT INTO servers (id, name, transport, discovered, discovered_bytes) VALUES"
                         " ('good', 'G', 'stdio', NULL, NULL), ('bad', 'B', 'stdio', {}, {})",
                         not_utf8_sql(broken), listed_text(broken).size()));
  EXPECT_EQ(run(db->list_servers()).value().size(), 1u);
  const std::string json_listing = run(db->list_servers_json()).value();
  EXPECT_TRUE(json::parse(json_listing)) << json_listing;
  EXPECT_THAT(json_listing, ::testing::Not(HasSubstr(R"("id":"bad")")));
}

TEST_F(ServerRepository, ClientsServersAndDeletion) {
  exec(*raw,
       "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/1'), ('c2', 'Two', '/2');"
       "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio'), ('s2', 'S2', 'http');"
       "INSERT INTO client_servers VALUES ('c1', 's1'), ('c1', 's2'), ('c2', 's2');");
  auto ids = [](const std::vector<ServerRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(ids(run(db->list_servers_for_client("c1")).value()), ElementsAre("s1", "s2"));
  EXPECT_THAT(ids(run(db->list_servers_for_client("c2")).value()), ElementsAre("s2"));
  EXPECT_THAT(run(db->list_servers_for_client("nobody")).value(), IsEmpty());

  EXPECT_TRUE(run(db->delete_server("s2")));
  EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s1"));
  EXPECT_THAT(rows(*raw, "SELECT id FROM servers"), ElementsAre("s1"));

  auto missing = run(db->delete_server("s2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), GatewayError::db_not_found("Server", "s2"));
  EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s1"));
}

TEST_F(ServerRepository, AUniqueIndexFailsAnUpdateAndAnInsertEachInItsOwnWay) {
  auto first = save(std::nullopt, files_form("stdio"));
  auto other = files_form("http");
  other.name = "Other";
  auto second = save(std::nullopt, std::move(other));
  ASSERT_TRUE(first && second);
  const std::string before = value(*raw, "SELECT group_concat(id || name || updated_at, ',') FROM servers");
  exec(*raw, "CREATE UNIQUE INDEX one_server_per_name ON servers (name)");

  // Renaming the second server to the first one's name.
  auto updated = save(*second, files_form("stdio"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), GatewayError::db_query("Failed to update server " + *second +
                                                    ": error returned from database: (code: 2067) UNIQUE constraint "
                                                    "failed: servers.name"));
  // A new server of that name: SQLite names no constraint, so the field is "id"
  // and the value the id the insert tried.
  auto inserted = save(std::nullopt, files_form("stdio"));
  ASSERT_FALSE(inserted);
  ASSERT_EQ(inserted.error().kind(), GatewayError::Kind::DbDuplicate);
  const auto* duplicate = inserted.error().duplicate();
  EXPECT_EQ(duplicate->entity_type, "Server");
  EXPECT_EQ(duplicate->field, "id");
  auto tried = Uuid::parse(duplicate->value);
  ASSERT_TRUE(tried) << duplicate->value;
  EXPECT_EQ(tried->version(), 4);
  EXPECT_NE(duplicate->value, *first);
  EXPECT_EQ(gateway_error_display(inserted.error()),
            "Database: Duplicate entity: Server with unique field 'id' having value '" + duplicate->value + "'");
  EXPECT_EQ(value(*raw, "SELECT group_concat(id || name || updated_at, ',') FROM servers"), before);
}

// Each step of a removal that the database refuses is named in the error,
// and nothing of the removal is kept.
TEST_F(ServerRepository, AFailedDeletionNamesItsStepAndChangesNothing) {
  exec(*raw,
       "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/1');"
       "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio');"
       "INSERT INTO client_servers VALUES ('c1', 's1');");
  const std::string refused = ": error returned from database: (code: 1811) refused";
  struct Case {
    const char* label;
    std::string plant, unplant;
    GatewayError error;
  };
  const Case cases[] = {
      {"the associations", refuse_deletes_on("client_servers"),
       std::string(kLiftRefusal),
       GatewayError::db_query("Failed to delete client-server associations for server s1" + refused)},
      {"the server row", refuse_deletes_on("servers"),
       std::string(kLiftRefusal), GatewayError::db_query("Failed to delete server s1" + refused)},
      // A deferred reference to the server is only checked at the commit.
      {"the commit",
       "CREATE TABLE pins (server_id TEXT REFERENCES servers (id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO pins VALUES ('s1')",
       "DROP TABLE pins",
       GatewayError::db_transaction("Failed to commit transaction for server s1: error returned from database: "
                                    "(code: 787) FOREIGN KEY constraint failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec(*raw, c.plant);
    auto deleted = run(db->delete_server("s1"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), c.error);
    exec(*raw, c.unplant);
    EXPECT_THAT(rows(*raw, "SELECT id FROM servers"), ElementsAre("s1"));
    EXPECT_THAT(rows(*raw, "SELECT client_id || server_id FROM client_servers"), ElementsAre("c1s1"));
  }

  // Without a free connection no transaction begins.
  {
    auto busy = exhausted_storage(db::database_file_path(dir.path()));
    auto deleted = run(busy.db->delete_server("s1"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(),
              GatewayError::db_transaction("Failed to start transaction: " + std::string(kNoFreeConnection)));
  }
  // The connections that failed are usable again.
  EXPECT_TRUE(run(db->delete_server("s1")));
  EXPECT_THAT(rows(*raw, "SELECT id FROM servers"), IsEmpty());
  EXPECT_THAT(rows(*raw, "SELECT client_id FROM client_servers"), IsEmpty());
}

// A save with the event its outcome makes: the hook is given exactly the
// outcome the caller gets, its event is stored after the row in a commit of
// its own, and a refused event leaves the row stored.
TEST_F(ServerRepository, ASaveRecordsTheEventOfItsOutcomeAfterTheRow) {
  struct Case {
    std::string label;
    std::string plant, unplant;  // faults planted on the test's connection
    bool update;                 // of an id that no row has
    bool makes_event;
    bool stored;       // the server row is kept
    bool event_kept;   // the event is stored
  };
  const std::vector<Case> cases = {
      {"a new server", "", "", false, true, true, true},
      {"an update of an unknown id", "", "", true, true, false, true},
      {"an insert the database refuses",
       "CREATE TRIGGER refuse BEFORE INSERT ON servers BEGIN SELECT RAISE(ABORT, 'no servers'); END",
       std::string(kLiftRefusal), false, true, false, true},
      {"a hook that makes no event", "", "", false, false, true, false},
      {"an event the database refuses",
       "CREATE TRIGGER refuse BEFORE INSERT ON system_events BEGIN SELECT RAISE(ABORT, 'no events'); END",
       std::string(kLiftRefusal), false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec(*raw, "DELETE FROM system_events; DELETE FROM servers;");
    if (!c.plant.empty()) exec(*raw, c.plant);
    log::ScopedCapture capture;
    auto given = std::make_shared<std::vector<std::string>>();
    EventAfter<std::string> event = [given, makes = c.makes_event](const Result<std::string>& saved) {
      given->push_back(saved ? *saved : gateway_error_display(saved.error()));
      return makes ? std::optional<NewEvent>(NewEvent{"test.saved", given->back()}) : std::nullopt;
    };
    std::optional<std::string> id;
    if (c.update) id = "nobody";
    auto saved = run(db->upsert_server(std::move(id), files_form("stdio"), std::move(event)));
    if (!c.unplant.empty()) exec(*raw, c.unplant);

    ASSERT_EQ(saved.has_value(), c.stored);
    const std::string outcome = saved ? *saved : gateway_error_display(saved.error());
    EXPECT_THAT(*given, ElementsAre(outcome));
    EXPECT_EQ(rows(*raw, "SELECT id FROM servers"), saved ? std::vector<std::string>{*saved} : std::vector<std::string>{});
    if (c.event_kept) {
      EXPECT_THAT(rows(*raw, "SELECT source || '|' || event_type || '|' || payload FROM system_events"),
                  ElementsAre("Gateway|test.saved|" + outcome));
    } else {
      EXPECT_THAT(rows(*raw, "SELECT id FROM system_events"), IsEmpty());
    }
    const auto failures = capture->messages("system:db:event");
    if (c.makes_event && !c.event_kept) {
      EXPECT_THAT(failures, ElementsAre(StartsWith("Failed to add system event: ")));
      EXPECT_THAT(failures.front(), HasSubstr("no events"));
    } else {
      EXPECT_THAT(failures, IsEmpty());
    }
  }
}

// Without a free connection nothing is written; the hook is still given the
// failure, and its event goes on a trip of its own (which fails here too, and
// says so in the log).
TEST_F(ServerRepository, ASaveWithoutAConnectionStillRecordsItsFailure) {
  log::ScopedCapture capture;
  auto busy = exhausted_storage(db::database_file_path(dir.path()));
  auto given = std::make_shared<std::vector<std::string>>();
  EventAfter<std::string> event = [given](const Result<std::string>& saved) {
    given->push_back(saved ? "saved" : gateway_error_display(saved.error()));
    return std::optional<NewEvent>(NewEvent{"test.saved", given->back()});
  };
  auto saved = run(busy.db->upsert_server(std::nullopt, files_form("stdio"), std::move(event)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), GatewayError::Kind::DbQuery);
  EXPECT_THAT(gateway_error_display(saved.error()), HasSubstr(kNoFreeConnection));
  EXPECT_THAT(*given, ElementsAre(gateway_error_display(saved.error())));
  EXPECT_THAT(capture->messages("system:db:event"),
              ElementsAre("Failed to add system event: " + std::string(kNoFreeConnection)));
  EXPECT_THAT(rows(*raw, "SELECT id FROM servers"), IsEmpty());
}

}  // namespace
}  // namespace qm::gateway::test
