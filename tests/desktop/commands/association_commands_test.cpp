// get_client_server_ids and set_client_server_ids through the command table
// on a real database: replacement, refusals, events and argument rules.
#include "desktop/commands/command_fixture.hpp"

#include "core/log_capture.hpp"

#include <algorithm>

namespace qm::desktop {
namespace {

using test::CommandTest;
using test::Events;
using test::StorageFault;

using test::kSucceeded;

// Each test starts with two saved servers, the client c1 without associations, and an empty event
// table. The exact event lists compared below rely on that last point.
class AssociationCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    s1_ = save_stdio_server("One");
    s2_ = save_stdio_server("Two");
    insert_client("c1");
    sql("DELETE FROM system_events");
  }

  // Returns the reply as raw text, so that tests can compare it byte for byte. The server ids go
  // out in the order given, repeats included, which the tests on events and on duplicates depend
  // on.
  std::string set(std::string_view client, const std::vector<std::string>& servers) {
    json::Value request = {{"clientId", std::string(client)}, {"serverIds", servers}};
    return answer("set_client_server_ids", json::to_compact(json::Value{{"request", request}}));
  }

  // The client's server ids, sorted (no order is promised).
  std::vector<std::string> ids_of(std::string_view client) {
    auto listed = data("get_client_server_ids", json::to_compact(json::Value{{"id", std::string(client)}}));
    std::vector<std::string> out = listed["serverIds"].get<std::vector<std::string>>();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Which of s1_ and s2_ sorts first is not known here, so an expected list of both has to go
  // through the same sort as ids_of.
  std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string s1_, s2_;
};

TEST_F(AssociationCommands, ReplacesTheWholeSetAndRecordsIt) {
  EXPECT_EQ(answer("get_client_server_ids", R"({"id":"c1"})"), R"({"success":true,"data":{"serverIds":[]}})");
  // A single space is not an empty id: it passes the check that refuses "" and simply matches no
  // client, which reads as an empty set and not as an error.
  EXPECT_EQ(answer("get_client_server_ids", R"({"id":" "})"), R"({"success":true,"data":{"serverIds":[]}})");

  // The ids are sent with s2_ first on purpose: the first event below must list them in the order
  // of the request, whatever order a read returns.
  EXPECT_EQ(set("c1", {s2_, s1_}), kSucceeded);
  EXPECT_EQ(ids_of("c1"), sorted({s1_, s2_}));
  EXPECT_EQ(set("c1", {s1_}), kSucceeded);
  // With one id left, order no longer matters and the raw answer can be compared. The unknown
  // member "other" must not disturb the read.
  EXPECT_EQ(answer("get_client_server_ids", R"({"id":"c1","other":[]})"),
            R"({"success":true,"data":{"serverIds":[")" + s1_ + "\"]}}");
  EXPECT_EQ(set("c1", {}), kSucceeded);
  EXPECT_EQ(ids_of("c1"), std::vector<std::string>{});
  // A client id that names no client, with nothing to associate.
  EXPECT_EQ(set("nobody", {}), kSucceeded);

  // Each successful call leaves one event, in call order, and server_count is the length of the
  // list sent: 2, 1, 0 and 0. The clearing call and the one for an unknown client are recorded
  // too, though neither adds a row.
  EXPECT_EQ(events(), (Events{
                          {"client.servers.updated", R"({"client_id":"c1","server_count":2,"server_ids":[")" + s2_ +
                                                         R"(",")" + s1_ + R"("]})"},
                          {"client.servers.updated",
                           R"({"client_id":"c1","server_count":1,"server_ids":[")" + s1_ + R"("]})"},
                          {"client.servers.updated", R"({"client_id":"c1","server_count":0,"server_ids":[]})"},
                          {"client.servers.updated", R"({"client_id":"nobody","server_count":0,"server_ids":[]})"},
                      }));
}

// The database's own constraints refuse these sets while rows are being inserted, when the old
// rows may already be gone. The previous set survives because the whole replacement is undone.
TEST_F(AssociationCommands, AFailedReplacementKeepsThePreviousSet) {
  ASSERT_EQ(set("c1", {s1_}), kSucceeded);
  sql("DELETE FROM system_events");
  log::ScopedCapture capture;

  // The first s2_ can be inserted and the second clashes with it. Were the work not undone, c1
  // would end up with s2_ in place of s1_.
  const std::string repeated = set("c1", {s2_, s2_});
  const std::string unique_text = "Failed to insert client-server association for client c1 server " + s2_ +
                                  ": error returned from database: (code: 1555) UNIQUE constraint failed: "
                                  "client_servers.client_id, client_servers.server_id";
  EXPECT_EQ(repeated, R"({"success":false,"error":{"code":"DB_QUERY_ERROR","message":")" + unique_text + "\"}}");
  auto unknown_server = parsed_answer("set_client_server_ids",
                                      R"({"request":{"clientId":"c1","serverIds":["no-such-server"]}})");
  EXPECT_EQ(unknown_server["error"]["message"],
            "Failed to insert client-server association for client c1 server no-such-server: error returned from "
            "database: (code: 787) FOREIGN KEY constraint failed");
  // The server exists here and the client does not. An empty list for the same client succeeds,
  // since no row is inserted that could break the foreign key.
  auto unknown_client = parsed_answer("set_client_server_ids",
                                      json::to_compact(json::Value{{"request", {{"clientId", "nobody"}, {"serverIds", {s1_}}}}}));
  EXPECT_EQ(unknown_client["error"]["code"], "DB_QUERY_ERROR");
  EXPECT_EQ(ids_of("c1"), std::vector<std::string>{s1_});
  EXPECT_EQ(ids_of("nobody"), std::vector<std::string>{});

  const auto stored = events();
  // One event per refused call: the failure records stay although the replacements they describe
  // were rolled back. The error text in an event carries the prefix "Database: Query execution
  // error: ", which the answer to the caller leaves out.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], (std::pair<std::string, std::string>{
                           "client.servers.update.failed",
                           R"({"client_id":"c1","error":"Database: Query execution error: )" + unique_text + "\"}"}));
  const auto errors = capture->for_target("system:api");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].module_path, "qm_gateway::methods::associations");
  EXPECT_EQ(errors[0].message,
            "Failed to set client-server associations for client c1: Database: Query execution error: " + unique_text);
}

// The ids "no" and "such" name no server, so a check made after the database work would show up as
// a foreign key error. The refusal is keyed by the argument's own name, "id" for the read and
// "clientId" for the write, and is logged but leaves no event, unlike a write that the database
// refuses.
TEST_F(AssociationCommands, AnEmptyClientIdIsRefusedBeforeAnythingElse) {
  log::ScopedCapture capture;
  EXPECT_EQ(answer("get_client_server_ids", R"({"id":""})"),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR",)"
            R"("validation":{"id":"Cannot be empty"}}})");
  EXPECT_EQ(answer("set_client_server_ids", R"({"request":{"clientId":"","serverIds":["no","such"]}})"),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR",)"
            R"("validation":{"clientId":"Cannot be empty"}}})");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(capture->messages("system:api"),
            (std::vector<std::string>{"Get client server IDs failed: Client ID cannot be empty",
                                      "Set client server IDs failed: Client ID cannot be empty"}));
  EXPECT_EQ(capture->for_target("system:command:error_map").size(), 2u);
}

TEST_F(AssociationCommands, AFailedReadIsAnsweredAndLogged) {
  // Renaming the table makes the query itself fail, so the test can tell a failed read from an
  // empty set.
  sql("ALTER TABLE client_servers RENAME TO client_servers_elsewhere");
  log::ScopedCapture capture;
  const std::string text =
      "Failed to fetch server IDs for client c1: error returned from database: (code: 1) no such table: client_servers";
  EXPECT_EQ(answer("get_client_server_ids", R"({"id":"c1"})"),
            R"({"success":false,"error":{"code":"DB_QUERY_ERROR","message":")" + text + "\"}}");
  const auto errors = capture->for_target("system:api");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].module_path, "qm_gateway::methods::associations");
  EXPECT_EQ(errors[0].message, "Failed to fetch server IDs for client c1: Database: Query execution error: " + text);
  EXPECT_EQ(capture->for_target("system:command:error_map").size(), 1u);
  // A failed read is logged but leaves no event, whereas a failed update leaves one.
  EXPECT_TRUE(events().empty());
}

// Breaks the replacement at three points, at its delete, at its commit and before it begins, and
// expects the same from each: an error answer, a failure event, one log entry and unchanged rows.
TEST_F(AssociationCommands, AFailedTransactionIsRecordedLoggedAndKeepsTheSet) {
  ASSERT_EQ(set("c1", {s1_}), kSucceeded);
  // Read straight from the table and not through the command, so the comparison does not depend on
  // the code under test. It holds one row, c1|s1_.
  const auto before = gateway::test::rows(*raw_, "SELECT client_id || '|' || server_id FROM client_servers");
  const std::string remove = "Failed to delete client-server associations for client c1: error returned from "
                             "database: (code: 1811) refused";
  const std::string commit =
      "Failed to commit transaction for client c1: error returned from database: (code: 787) FOREIGN KEY constraint failed";
  const std::string begin = "Failed to start transaction: " + std::string(gateway::test::kNoFreeConnection);
  // The last two texts of a case are the message the caller gets and the longer form, with the
  // kind of error in front, that goes to the event and the log. In the commit case, replacing s1_
  // by s2_ removes the row that pins refers to; the delete and insert pass, and the broken
  // reference comes to light at the commit. The last case has no SQL to plant, and its empty text
  // is what marks it further down.
  const StorageFault cases[] = {
      {"the old rows are kept",
       gateway::test::refuse_deletes_on("client_servers"),
       std::string(gateway::test::kLiftRefusal), "DB_QUERY_ERROR", remove, "Database: Query execution error: " + remove},
      // A deferred reference to the old row fails only the commit.
      {"the commit fails",
       "CREATE TABLE pins (client_id TEXT, server_id TEXT, FOREIGN KEY (client_id, server_id) "
       "REFERENCES client_servers (client_id, server_id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO pins VALUES ('c1', '" + s1_ + "')",
       "DROP TABLE pins", "DB_TRANSACTION_ERROR", commit, "Database: Transaction error: " + commit},
      {"no transaction begins", "", "", "DB_TRANSACTION_ERROR", begin, "Database: Transaction error: " + begin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Events and captured log entries start afresh in each round, or the counts of one below would
    // include the rounds before.
    sql("DELETE FROM system_events");
    log::ScopedCapture capture;
    // Asks for s2_ while s1_ is stored, so a replacement that was carried out even in part would
    // change the rows compared at the end of the round.
    const std::string reply = answer_with_fault(c, [&] { return set("c1", {s2_}); });
    EXPECT_EQ(reply, R"({"success":false,"error":{"code":")" + c.code + R"(","message":")" + c.message + "\"}}");
    expect_failure_event(capture.sink(), c.plant.empty(),
                         {{"client.servers.update.failed", R"({"client_id":"c1","error":")" + c.display + "\"}"}});
    const auto errors = capture->for_target("system:api");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].module_path, "qm_gateway::methods::associations");
    EXPECT_EQ(errors[0].message, "Failed to set client-server associations for client c1: " + c.display);
    EXPECT_EQ(capture->for_target("system:command:error_map").size(), 1u);
    EXPECT_EQ(gateway::test::rows(*raw_, "SELECT client_id || '|' || server_id FROM client_servers"), before);
  }
  // The same call now succeeds, which shows that the failed attempts left no open transaction or
  // lock in its way.
  EXPECT_EQ(set("c1", {s2_}), kSucceeded);
  EXPECT_EQ(ids_of("c1"), std::vector<std::string>{s2_});
}

// Recording an event is secondary to the command: when it fails, a successful update still answers
// success, and a refused one still answers with its own database error and not with that of the
// event.
TEST_F(AssociationCommands, AFailingEventRecordingChangesNoAnswer) {
  refuse_events();
  EXPECT_EQ(set("c1", {s1_, s2_}), kSucceeded);
  EXPECT_EQ(ids_of("c1"), sorted({s1_, s2_}));
  EXPECT_EQ(parsed_answer("set_client_server_ids", R"({"request":{"clientId":"c1","serverIds":["x"]}})")["error"]["code"],
            "DB_QUERY_ERROR");
  EXPECT_EQ(ids_of("c1"), sorted({s1_, s2_}));
  // Shows that recording really was refused; without this the test would also pass with events
  // working normally.
  EXPECT_TRUE(events().empty());
}

// Arguments of the wrong shape make the call itself fail, with a plain text error and not a JSON
// answer with "success":false. The key named is the top-level argument even when the fault lies
// deeper: a bad element in serverIds is reported under "request". When both fields are missing,
// clientId is the one named.
TEST_F(AssociationCommands, UnreadableArgumentsRejectTheCall) {
  struct Case {
    std::string name;
    std::string args;
    std::string key;
    std::string reason;
  } cases[] = {
      {"get_client_server_ids", "{}", "id", "command get_client_server_ids missing required key id"},
      {"get_client_server_ids", R"({"id":1})", "id", "invalid type: integer, expected a string"},
      {"set_client_server_ids", R"({"id":"c1"})", "request", "command set_client_server_ids missing required key request"},
      {"set_client_server_ids", R"({"request":{"clientId":"c1"}})", "request", "missing field `serverIds`"},
      {"set_client_server_ids", R"({"request":{}})", "request", "missing field `clientId`"},
      {"set_client_server_ids", R"({"request":{"clientId":null,"serverIds":[]}})", "request",
       "invalid type: null, expected a string"},
      {"set_client_server_ids", R"({"request":{"clientId":"c1","serverIds":null}})", "request",
       "invalid type: null, expected a sequence"},
      {"set_client_server_ids", R"({"request":{"clientId":"c1","serverIds":["a",2]}})", "request",
       "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    // If a call is accepted after all, the arguments and the reply are printed and the test stops,
    // since there would be no error to read on the next line.
    ASSERT_FALSE(reply) << c.args << ": " << *reply;
    EXPECT_EQ(reply.error(), fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.name, c.reason)) << c.args;
  }
  // Extra members are ignored.
  EXPECT_EQ(answer("set_client_server_ids", R"({"request":{"clientId":"c1","serverIds":[],"extra":1},"more":2})"), kSucceeded);
}

}  // namespace
}  // namespace qm::desktop
