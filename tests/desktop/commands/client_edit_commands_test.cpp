// remove_client and update_client through the command table on a real
// database: the name rule, the removal's event and what goes with a client.
#include "desktop/commands/command_fixture.hpp"

#include "core/log_capture.hpp"

namespace qm::desktop {
namespace {

using test::CommandTest;
using test::Events;

using test::kSucceeded;

// Names are read back through the fixture's own connection, so a check does not rely on the
// commands under test.
class ClientEditCommands : public CommandTest {
 protected:
  // The id is pasted into the statement as it is, so it must not contain a quote.
  std::string name_of(const std::string& id) {
    return gateway::test::value(*raw_, "SELECT name FROM clients WHERE id = '" + id + "'");
  }
  // The arguments are built as a JSON value, not pasted together as text, so that a name with
  // special characters arrives escaped. The call must give an envelope, as answer() expects.
  std::string rename(std::string_view id, std::string_view name) {
    return answer("update_client",
                  json::to_compact(json::Value{{"id", std::string(id)}, {"form", {{"name", std::string(name)}}}}));
  }
};

TEST_F(ClientEditCommands, RenamesByTheByteLengthRule) {
  insert_client("c1", "Old");
  std::string euro17;
  for (int i = 0; i < 17; ++i) euro17 += "\xE2\x82\xAC";  // 17 characters, 51 bytes
  const std::string too_short =
      R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{"name":"length is lower than 2"}}})";
  const std::string too_long =
      R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{"name":"length is greater than 50"}}})";
  // From 2 to 50 bytes are accepted, both ends included. "é" is one character but two bytes and
  // passes, two spaces pass because nothing is trimmed, and 17 euro signs fail with 17 * 3 = 51
  // bytes.
  struct Case {
    std::string name;
    std::string answer;
  } cases[] = {
      {"a", too_short},          {"", too_short},         {"ab", std::string(kSucceeded)},
      {"é", std::string(kSucceeded)},   {"  ", std::string(kSucceeded)}, {std::string(50, 'x'), std::string(kSucceeded)},
      {std::string(51, 'x'), too_long}, {euro17, too_long},
  };
  for (const auto& c : cases) {
    // The cases work on one row in turn, so a refused name must leave the name of the last
    // accepted case, not "Old".
    const std::string before = name_of("c1");
    EXPECT_EQ(rename("c1", c.name), c.answer) << c.name;
    EXPECT_EQ(name_of("c1"), c.answer == kSucceeded ? c.name : before) << c.name;
  }
  // The name is checked first, whatever the id.
  EXPECT_EQ(rename("nobody", "a"), too_short);
  EXPECT_EQ(rename("nobody", "Fine"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Client with ID 'nobody' not found"}})");
  // An empty id has no rule of its own: it is looked up and not found like any other.
  EXPECT_EQ(rename("", "Fine"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Client with ID '' not found"}})");
  // The current name again still counts as a change.
  insert_client("c2", "Same");  // updated_at 1000.0
  EXPECT_EQ(rename("c2", "Same"), kSucceeded);
  EXPECT_NE(gateway::test::value(*raw_, "SELECT updated_at FROM clients WHERE id = 'c2'"), "1000.0");
  // Neither a rename that succeeds nor one that is refused records an event.
  EXPECT_TRUE(events().empty());
}

TEST_F(ClientEditCommands, RemovesTheClientWithItsAssociationsOnly) {
  const std::string server = save_stdio_server("Kept");
  insert_client("c1");
  insert_client("c2");
  // Both clients are tied to the same server, so a removal that deleted associations by server
  // would take c2's as well.
  ASSERT_EQ(answer("set_client_server_ids", R"({"request":{"clientId":"c1","serverIds":[")" + server + "\"]}}"), kSucceeded);
  ASSERT_EQ(answer("set_client_server_ids", R"({"request":{"clientId":"c2","serverIds":[")" + server + "\"]}}"), kSucceeded);
  // Clears what the preparation recorded, so that events() below shows the removals alone.
  sql("DELETE FROM system_events");

  log::ScopedCapture capture;
  EXPECT_EQ(answer("remove_client", R"({"id":"c1"})"), kSucceeded);
  EXPECT_EQ(gateway::test::rows(*raw_, "SELECT client_id FROM client_servers"), std::vector<std::string>{"c2"});
  EXPECT_EQ(gateway::test::rows(*raw_, "SELECT id FROM servers"), std::vector<std::string>{server});
  // The second removal finds nothing: it is answered and logged but adds no event. The log has the
  // database layer's wording, which differs from the answer's.
  EXPECT_EQ(answer("remove_client", R"({"id":"c1"})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Client with ID 'c1' not found"}})");
  EXPECT_EQ(events(), (Events{{"client.deleted", "Client ID: c1"}}));
  EXPECT_EQ(capture->messages("system:api"),
            std::vector<std::string>{"Failed to remove client c1: Database: Entity not found: Client with id 'c1'"});

  // The removal does not depend on its event: with every event insertion refused, the client still
  // goes and the answer is success.
  refuse_events();
  EXPECT_EQ(answer("remove_client", R"({"id":"c2"})"), kSucceeded);
  EXPECT_EQ(gateway::test::rows(*raw_, "SELECT id FROM clients"), std::vector<std::string>{});
}

TEST_F(ClientEditCommands, AFailingTableIsAnsweredWithTheBodiesOwnRecords) {
  insert_client("c1", "Old");
  // Only the clients table is out of reach. Events could still be stored, so the empty list at the
  // end means that none was recorded.
  sql("ALTER TABLE clients RENAME TO clients_elsewhere");
  log::ScopedCapture capture;
  const std::string missing = "error returned from database: (code: 1) no such table: clients";
  EXPECT_EQ(answer("remove_client", R"({"id":"c1"})"),
            R"({"success":false,"error":{"code":"DB_QUERY_ERROR","message":"Failed to remove client c1: )" + missing +
                "\"}}");
  EXPECT_EQ(rename("c1", "New"),
            R"({"success":false,"error":{"code":"DB_QUERY_ERROR","message":"Failed to update client c1: )" + missing +
                "\"}}");
  // The removal logs its failure and records none; the rename does neither.
  const auto errors = capture->for_target("system:api");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].module_path, "qm_gateway::methods::clients");
  // The log text carries "Failed to remove client c1: " twice, once from the command and once
  // inside the database error, while the answer has it once.
  EXPECT_EQ(errors[0].message,
            "Failed to remove client c1: Database: Query execution error: Failed to remove client c1: " + missing);
  // One record for each of the two failed commands, the rename included.
  EXPECT_EQ(capture->for_target("system:command:error_map").size(), 2u);
  EXPECT_TRUE(events().empty());
}

TEST_F(ClientEditCommands, UnreadableArgumentsRejectTheCall) {
  // A key missing from the arguments and a field missing from the form are worded differently:
  // "missing required key form" against "missing field `name`".
  struct Case {
    std::string name;
    std::string args;
    std::string rejection;
  } cases[] = {
      {"remove_client", "{}", "invalid args `id` for command `remove_client`: command remove_client missing required key id"},
      {"remove_client", R"({"id":false})", "invalid args `id` for command `remove_client`: invalid type: boolean, expected a string"},
      // Both unreadable: "id" comes first.
      {"update_client", R"({"id":1,"form":2})", "invalid args `id` for command `update_client`: invalid type: integer, expected a string"},
      {"update_client", R"({"form":{"name":"ab"}})", "invalid args `id` for command `update_client`: command update_client missing required key id"},
      {"update_client", R"({"id":"c1"})", "invalid args `form` for command `update_client`: command update_client missing required key form"},
      {"update_client", R"({"id":"c1","form":{}})", "invalid args `form` for command `update_client`: missing field `name`"},
      {"update_client", R"({"id":"c1","form":{"name":5}})", "invalid args `form` for command `update_client`: invalid type: integer, expected a string"},
      {"update_client", R"({"id":"c1","form":"name"})", "invalid args `form` for command `update_client`: invalid type: string, expected struct ClientFormData"},
  };
  for (const auto& c : cases) {
    // Uses call() and not answer(), because a rejection is the error side of the result and has no
    // envelope. No client exists yet, so these rejections do not depend on a stored row.
    auto reply = call(c.name, c.args);
    ASSERT_FALSE(reply) << c.args << ": " << *reply;
    EXPECT_EQ(reply.error(), c.rejection);
  }
  insert_client("c1", "Old");
  // Unknown members are ignored, both inside the form and beside it.
  EXPECT_EQ(answer("update_client", R"({"id":"c1","form":{"name":"New","other":1},"more":[]})"), kSucceeded);
}

}  // namespace
}  // namespace qm::desktop
