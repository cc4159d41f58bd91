/*
 * Drives the client operations of a storage handle against a real database file. Each test writes
 * through `db`, or plants rows through the separate connection `raw`, and then compares what the
 * operations return with what the file holds. The fixture sets up a fresh folder for each test, so
 * none depends on rows left by another. Failures are compared as whole GatewayError values,
 * message text included, so rewording an error in storage breaks these tests.
 */
#include "db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two times differ by 0.5, so swapping the columns or losing the fraction shows up when whole
// records are compared.
ClientRecord client(std::string id, std::string path, std::optional<std::string> template_key = std::nullopt) {
  return ClientRecord{std::move(id), "Claude Desktop", "Detected", std::move(path), 1734567890123.0, 1734567890123.5,
                      std::move(template_key)};
}

class ClientRepository : public StorageTest {
 protected:
  Result<void> insert(ClientRecord record) { return run(db->insert_client(std::move(record))); }
};

TEST_F(ClientRepository, InsertReadListAndTheirTimes) {
  EXPECT_THAT(run(db->list_clients()).value(), IsEmpty());
  ASSERT_TRUE(insert(client("c1", "/home/u/.config/Claude/claude_desktop_config.json", "claude_linux")));
  ASSERT_TRUE(insert(client("c2", "/other.json")));
  auto one = run(db->get_client("c1"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, client("c1", "/home/u/.config/Claude/claude_desktop_config.json", "claude_linux"));
  // An absent key must come back as an empty optional, not as an empty string.
  EXPECT_FALSE(run(db->get_client("c2")).value().template_key);
  EXPECT_EQ(run(db->list_clients()).value().size(), 2u);
  // A time stored as an INTEGER by another writer reads as the same number.
  exec(*raw, "UPDATE clients SET created_at = 1700000000000 WHERE id = 'c2'");
  EXPECT_EQ(run(db->get_client("c2")).value().created_at, 1700000000000.0);
}

TEST_F(ClientRepository, InsertFailures) {
  ASSERT_TRUE(insert(client("c1", "/one.json")));
  struct Case {
    ClientRecord record;
    GatewayError error;
  };
  // The helper above sets "Detected" each time, so the record with a bad status is changed after
  // it is made.
  auto bad_status = client("c4", "/four.json");
  bad_status.status = "Unknown";
  // With c1 at /one.json already stored, each record breaks one rule only. The second one collides
  // on its path, yet the expected error still names the new id, c2. The codes are SQLite's
  // extended ones, the constraint code 19 plus a multiple of 256: 19 + 3 * 256 = 787 for a foreign
  // key, 19 + 256 = 275 for a CHECK.
  const Case cases[] = {
      {client("c1", "/again.json"), GatewayError::db_duplicate("Client", "id", "c1")},
      {client("c2", "/one.json"), GatewayError::db_duplicate("Client", "id", "c2")},
      {client("c3", "/three.json", "no_such_template"),
       GatewayError::db_query(
           "Failed to create client c3: error returned from database: (code: 787) FOREIGN KEY constraint failed")},
      {bad_status, GatewayError::db_query("Failed to create client c4: error returned from database: (code: 275) "
                                          "CHECK constraint failed: status IN ('Detected', 'Configured', 'Error')")},
  };
  for (const auto& c : cases) {
    auto done = insert(c.record);
    ASSERT_FALSE(done) << c.record.id;
    EXPECT_EQ(done.error(), c.error) << gateway_error_debug(done.error());
  }
  // None of the refused inserts may leave a row behind.
  EXPECT_THAT(rows(*raw, "SELECT id FROM clients"), ElementsAre("c1"));
}

TEST_F(ClientRepository, ChangesOfOneClient) {
  ASSERT_TRUE(insert(client("c1", "/one.json")));
  EXPECT_TRUE(run(db->rename_client("c1", "Claude Desktop")));  // its own name: still a match
  EXPECT_TRUE(run(db->rename_client("c1", "Mine")));
  EXPECT_TRUE(run(db->set_client_status("c1", "Configured")));
  auto record = run(db->get_client("c1")).value();
  EXPECT_EQ(record.name, "Mine");
  EXPECT_EQ(record.status, "Configured");
  EXPECT_EQ(record.created_at, 1734567890123.0);
  // A change stamps the time in whole thousands. The inserted value would leave 123 here, so a
  // remainder of 0 shows that it was replaced. The cast is needed because % takes integers only.
  EXPECT_EQ(static_cast<std::int64_t>(record.updated_at) % 1000, 0);
  EXPECT_GT(record.updated_at, 1734567890123.5);

  auto bad = run(db->set_client_status("c1", "Broken"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            GatewayError::db_query("Failed to update client c1 status: error returned from database: (code: 275) "
                                   "CHECK constraint failed: status IN ('Detected', 'Configured', 'Error')"));
  // The refused update leaves the status set before it.
  EXPECT_EQ(run(db->get_client("c1")).value().status, "Configured");

  // An update or delete that matches no row is an error, not a success that changed nothing.
  const auto missing = GatewayError::db_not_found("Client", "nope");
  EXPECT_EQ(run(db->get_client("nope")).error(), missing);
  EXPECT_EQ(run(db->rename_client("nope", "x")).error(), missing);
  EXPECT_EQ(run(db->set_client_status("nope", "Detected")).error(), missing);
  EXPECT_EQ(run(db->delete_client("nope")).error(), missing);

  // The association is planted directly in the file, so that deleting the client has something to
  // take along with it.
  exec(*raw, "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio');"
             "INSERT INTO client_servers VALUES ('c1', 's1');");
  EXPECT_TRUE(run(db->delete_client("c1")));
  EXPECT_THAT(rows(*raw, "SELECT * FROM client_servers"), IsEmpty());
  EXPECT_THAT(run(db->list_clients()).value(), IsEmpty());
}

TEST_F(ClientRepository, NameAndTemplateKeyAreSetTogether) {
  ASSERT_TRUE(insert(client("c1", "/one.json")));
  // Moves the status off the "Detected" it was inserted with. Otherwise a reset of the status by
  // the next call would go unseen.
  ASSERT_TRUE(run(db->set_client_status("c1", "Configured")));
  ASSERT_TRUE(run(db->set_client_name_and_template("c1", "Cline", "cline_linux")));
  auto record = run(db->get_client("c1")).value();
  EXPECT_EQ(record.name, "Cline");
  EXPECT_EQ(record.template_key, "cline_linux");
  EXPECT_EQ(record.status, "Configured");
  EXPECT_EQ(record.config_path, "/one.json");
  EXPECT_EQ(record.created_at, 1734567890123.0);
  EXPECT_EQ(static_cast<std::int64_t>(record.updated_at) % 1000, 0);

  // A key that names no template changes neither member.
  auto unknown = run(db->set_client_name_and_template("c1", "Other", "no_such_template"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), GatewayError::db_query("Failed to update client c1: error returned from database: "
                                                    "(code: 787) FOREIGN KEY constraint failed"));
  // A half-applied change would read "Other|cline_linux" here.
  EXPECT_THAT(rows(*raw, "SELECT name, template_key FROM clients"), ElementsAre("Cline|cline_linux"));
  // The key is a valid one, so only the client's id can be the cause of the error.
  EXPECT_EQ(run(db->set_client_name_and_template("nope", "x", "cline_linux")).error(),
            GatewayError::db_not_found("Client", "nope"));
}

// A stored text that is not UTF-8 (an older build's, or a hand edit with
// sqlite3, which checks neither keys nor constraints), in any column: the
// client is listed with U+FFFD in place of the bad bytes (its id followed by
// the bytes they stand for), and removed by the id it is listed under.
TEST_F(ClientRepository, TextThatIsNotUtf8IsListedWithReplacementCharacters) {
  exec(*raw, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON");
  // The column's stored value, '#' standing for the byte 0xFF.
  struct Case {
    std::string column;
    std::string text;
  };
  const Case cases[] = {
      {"id", "bad-#"},
      {"name", "Claude #"},
      {"status", "Detected#"},
      {"config_path", "/home/caf#/.config/Claude/claude_desktop_config.json"},
      {"template_key", "claude_#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each pass starts again from one good and one bad row, and spoils a single column of the bad
    // one. The good row shows that a bad neighbour neither hides it nor takes it along when
    // deleted.
    exec(*raw, "DELETE FROM clients;"
               "INSERT INTO clients (id, name, config_path) VALUES ('good', 'Good', '/good.json'), ('bad', 'Bad', '/bad.json');"
               "UPDATE clients SET " + c.column + " = " + not_utf8_sql(c.text) + " WHERE id = 'bad'");
    const std::string shown = c.column == "id" ? listed_id(c.text) : listed_text(c.text);
    const std::string id = c.column == "id" ? shown : "bad";
    auto listed = run(db->list_clients());
    ASSERT_TRUE(listed) << gateway_error_debug(listed.error());
    ASSERT_EQ(listed->size(), 2u);
    // The bad row is found by elimination, so the test does not depend on the order of the
    // listing.
    const ClientRecord& record = listed->at(0).id == "good" ? listed->at(1) : listed->at(0);
    const std::map<std::string, std::string> columns = {{"id", record.id},
                                                        {"name", record.name},
                                                        {"status", record.status},
                                                        {"config_path", record.config_path},
                                                        {"template_key", record.template_key.value_or("")}};
    EXPECT_EQ(columns.at(c.column), shown);
    // In the id case no row is called "bad" any more, so there is nothing to read under that name.
    if (c.column != "id") {
      EXPECT_EQ(run(db->get_client("bad")).value(), record);
    }
    ASSERT_TRUE(run(db->delete_client(id)));
    EXPECT_THAT(rows(*raw, "SELECT id FROM clients"), ElementsAre("good"));
  }
  // A listed id that names a row as it is removes that row, not one listed alike.
  exec(*raw, "INSERT INTO clients (id, name, config_path) VALUES ('\xEF\xBF\xBD', 'A', '/a.json'),"
             " (CAST(X'FF' AS TEXT), 'B', '/b.json')");
  ASSERT_TRUE(run(db->delete_client("\xEF\xBF\xBD")));
  EXPECT_THAT(rows(*raw, "SELECT name FROM clients ORDER BY name"), ElementsAre("B", "Good"));
}

// A client stored under an id that is not UTF-8 is named, by every
// operation on one client, by the id it is listed under: the first such
// operation stores that id in its place, in its associations too, so every
// command and a bridge started with that id find it from then on, under
// the id it was listed by before.
TEST_F(ClientRepository, AnIdThatIsNotUtf8IsAdoptedInItsListedForm) {
  const std::string listed = listed_id("c-#");
  const std::string listed_hex = "632DEFBFBD2028666629";
  exec(*raw, "INSERT INTO servers (id, name, transport) VALUES ('s1', 'S1', 'stdio'), ('s2', 'S2', 'stdio')");
  struct Case {
    const char* name;
    // The two calls that read associations must also check for 2 servers, because an id that names
    // no client gives them an empty list and not an error.
    std::function<bool()> call;  // whether it found the client
  };
  const Case cases[] = {
      {"get_client", [&] { auto got = run(db->get_client(listed)); return got && got->id == listed; }},
      {"rename_client", [&] { return run(db->rename_client(listed, "Renamed")).has_value(); }},
      {"set_client_status", [&] { return run(db->set_client_status(listed, "Configured")).has_value(); }},
      {"get_server_ids_for_client",
       [&] { auto got = run(db->get_server_ids_for_client(listed)); return got && got->size() == 2; }},
      {"set_client_servers", [&] { return run(db->set_client_servers(listed, {"s2"})).has_value(); }},
      {"list_servers_for_client",
       [&] { auto got = run(db->list_servers_for_client(listed)); return got && got->size() == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw id is planted anew for each case, so each operation has to do the adoption itself.
    // The join pairs both clients with both servers, 2 * 2 = 4 associations.
    exec(*raw, "DELETE FROM clients; INSERT INTO clients (id, name, config_path) VALUES (" + not_utf8_sql("c-#") +
                   ", 'Raw', '/raw.json'), ('good', 'Good', '/good.json');"
                   "INSERT INTO client_servers SELECT c.id, s.id FROM clients c, servers s");
    EXPECT_TRUE(c.call());
    // Read from the file and not through storage, which would show the same id whether or not it
    // had been stored.
    EXPECT_THAT(rows(*raw, "SELECT hex(id) FROM clients WHERE name != 'Good'"), ElementsAre(listed_hex));
    // DISTINCT gives one row both for set_client_servers, which leaves one association, and for
    // the others, which leave two.
    EXPECT_THAT(rows(*raw, "SELECT DISTINCT hex(client_id) FROM client_servers WHERE client_id != 'good'"),
                ElementsAre(listed_hex));
    EXPECT_THAT(rows(*raw, "SELECT count(*) FROM client_servers WHERE client_id = 'good'"), ElementsAre("2"));
    EXPECT_THAT(rows(*raw, "PRAGMA foreign_key_check"), IsEmpty());
  }
}

TEST_F(ClientRepository, TemplatesOfOneOperatingSystem) {
  auto keys = [&](std::string os) {
    std::vector<std::string> out;
    const auto templates = run(db->list_client_templates(std::move(os))).value();
    for (const auto& t : templates) out.push_back(t.key);
    return out;
  };
  // The order is part of the check and is not that of the keys: claude_windows comes third.
  EXPECT_THAT(keys("windows"), ElementsAre("cline_windows", "cline-insiders_windows", "claude_windows", "roo_code_windows"));
  // The match is case-sensitive, and an unknown system gives an empty list instead of an error.
  EXPECT_THAT(keys("Windows"), IsEmpty());
  EXPECT_THAT(keys("plan9"), IsEmpty());
  // Index 2 relies on the order checked above.
  auto claude = run(db->list_client_templates("windows")).value()[2];
  // In a raw string each backslash stands for itself, so the stored path really has them doubled.
  // The parentheses around the record keep the macro from splitting it at its commas.
  EXPECT_EQ(claude, (ClientTemplate{"claude_windows", "Claude Desktop",
                                    R"({home}\\AppData\\Roaming\\Claude\\claude_desktop_config.json)", "windows"}));
}

}  // namespace
}  // namespace qm::gateway::test
