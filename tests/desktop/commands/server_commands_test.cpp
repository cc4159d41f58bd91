// The server commands through the command table on a real database:
// get_servers, get_server, save_server (its three check stages, the write,
// the events) and remove_server.
#include "desktop/commands/command_fixture.hpp"

#include "core/log_capture.hpp"

#include <algorithm>

namespace qm::desktop {
namespace {

using test::CommandTest;
using test::Events;
using test::StorageFault;
using test::kNothingDiscovered;
using test::kOneTool;

// The envelope of one validation failure, built from its map.
json::Value validation_failure(json::Value map) {
  // Used for comparing whole envelopes, so a finding too many fails a test just as a missing one
  // does.
  return {{"success", false},
          {"error", {{"code", "VALIDATION_ERROR"}, {"message", "VALIDATION_ERROR"}, {"validation", std::move(map)}}}};
}

// Filed under `_form`, since it concerns the discovered items as a whole and no single field.
constexpr std::string_view kNoCapability =
    "At least one capability (tool, prompt, resource, template) must be discovered before saving.";

// A save_server call: `members` are the form's members before "discovered".
std::string save_args(std::string_view members, std::string_view discovered = kOneTool,
                      std::string_view id_member = "") {
  // `id_member` stands in front of "form" and must bring its own comma, as in `"id":"x",`. When it
  // is left out the save is an insert. The default `discovered` has one tool, which is enough to
  // pass the capability check.
  return fmt::format(R"({{"request":{{{}"form":{{{},"discovered":{}}}}}}})", id_member, members, discovered);
}

// The result includes the surrounding quotes and has the text escaped, so it can be put straight
// into a JSON document.
std::string json_text(std::string_view text) { return json::Value(std::string(text)).dump(); }

// What a failed command answers, exactly.
std::string failure(std::string_view code, std::string_view message) {
  // The message placeholder has no quotes of its own because json_text supplies them. The code is
  // put in as it is and must need no escaping.
  return fmt::format(R"({{"success":false,"error":{{"code":"{}","message":{}}}}})", code, json_text(message));
}

// One form for save_server and the findings it must produce. The cases of a test run against the
// same database, one after the other.
struct CheckCase {
  std::string label;
  std::string form;  // the form's members before "discovered"
  std::string discovered;
  json::Value validation;  // null: the save succeeds
};

// The tests send commands through the command table and check the effect from outside: the
// answer's text, the recorded events, the captured log and, through `raw_`, the rows themselves.
class ServerCommands : public CommandTest {
 protected:
  // The created_at and updated_at columns of a server, as SQLite writes reals.
  std::pair<std::string, std::string> times_of(const std::string& id) {
    // Reading the columns as text inside SQLite gives the digits to expect in the JSON, with no
    // conversion to double in between. The bar cannot occur in a number, so it separates the two
    // values.
    const auto row = gateway::test::value(*raw_, "SELECT created_at || '|' || updated_at FROM servers WHERE id = '" + id + "'");
    const auto bar = row.find('|');
    return {row.substr(0, bar), row.substr(bar + 1)};
  }

  // Runs each case and compares the whole envelope (or the success).
  void expect_checks(const std::vector<CheckCase>& cases) {
    for (const auto& c : cases) {
      // A passing case really stores its server. Several cases use the same name, which works
      // because server names need not be unique.
      auto envelope = parsed_answer("save_server", save_args(c.form, c.discovered));
      if (c.validation.is_null()) {
        EXPECT_EQ(envelope["success"], true) << c.label << ": " << envelope.dump();
      } else {
        // The whole envelope is compared, so the stages that must not have run are covered as
        // well: their findings would show up as extra keys.
        EXPECT_EQ(envelope, validation_failure(c.validation)) << c.label;
      }
    }
  }
};

// Stage one ends the check when it finds anything. The last two cases would also fail on the
// transport, and one of them on the missing capability, but only length findings are answered.
TEST_F(ServerCommands, StageOneCountsNameAndTransportLengthsInBytes) {
  const std::string stdio = R"(,"transport":"stdio","command":"run")";
  const std::string euro17 = [] {
    std::string s;
    // Above the limit of 50 only if bytes are counted. The single é in the cases below shows the
    // same at the lower end: one character, but two bytes, so it passes.
    for (int i = 0; i < 17; ++i) s += "\xE2\x82\xAC";  // 17 characters, 51 bytes
    return s;
  }();
  // The limits themselves are allowed: 2 and 50 bytes pass, 1 and 51 do not. Blanks count like
  // other bytes, so two spaces are a valid name.
  const json::Value too_short = {{"name", "length is lower than 2"}};
  const json::Value too_long = {{"name", "length is greater than 50"}};
  expect_checks({
      {"1 byte", R"("name":"a")" + stdio, std::string(kOneTool), too_short},
      {"2 bytes", R"("name":"ab")" + stdio, std::string(kOneTool), nullptr},
      {"one 2-byte character", R"("name":"é")" + stdio, std::string(kOneTool), nullptr},
      {"two spaces", R"("name":"  ")" + stdio, std::string(kOneTool), nullptr},
      {"50 bytes", "\"name\":\"" + std::string(50, 'n') + "\"" + stdio, std::string(kOneTool), nullptr},
      {"51 bytes", "\"name\":\"" + std::string(51, 'n') + "\"" + stdio, std::string(kOneTool), too_long},
      {"17 three-byte characters", "\"name\":\"" + euro17 + "\"" + stdio, std::string(kOneTool), too_long},
      // Both lengths fail; the transport name is not looked at.
      {"empty name and transport", R"("name":"","transport":"")", std::string(kNothingDiscovered),
       {{"name", "length is lower than 2"}, {"transport", "length is lower than 1"}}},
      {"short name, unknown transport", R"("name":"a","transport":"ftp")", std::string(kOneTool), too_short},
  });
}

TEST_F(ServerCommands, StageTwoRefusesAnyOtherTransportAlone) {
  // The transport must be exactly "http" or "stdio". Case is not folded and blanks are not
  // trimmed, so "HTTP" and " http" are refused like an unknown name.
  const json::Value invalid = {{"transport", "Invalid transport type specified"}};
  // No URL, no command and nothing discovered: still the one finding.
  expect_checks({
      {"HTTP", R"("name":"ab","transport":"HTTP")", std::string(kNothingDiscovered), invalid},
      {"Stdio", R"("name":"ab","transport":"Stdio")", std::string(kNothingDiscovered), invalid},
      {"sse", R"("name":"ab","transport":"sse","url":"http://127.0.0.1/sse")", std::string(kOneTool), invalid},
      {"blank around", R"("name":"ab","transport":" http","url":"http://x")", std::string(kOneTool), invalid},
  });
}

// Unlike the earlier stages, this one gathers its findings: a form with neither URL nor discovered
// items gets both `url` and `_form` in one answer.
TEST_F(ServerCommands, StageThreeCollectsUrlCommandAndCapabilityFindings) {
  const std::string http = R"("name":"ab","transport":"http")";
  const std::string stdio = R"("name":"ab","transport":"stdio")";
  const std::string tool(kOneTool);
  const std::string nothing(kNothingDiscovered);
  // A URL that is absent, null or empty counts as missing. One of blanks only is present and fails
  // as a format error instead.
  const json::Value url_required = {{"url", "URL is required for Streamable HTTP transport"}};
  const json::Value url_invalid = {{"url", "Invalid URL format"}};
  // Capabilities that a server merely declares do not count; the check wants at least one
  // discovered item.
  const std::string capabilities_only =
      R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{"tools":{},"prompts":{}}})";
  // An item of another kind than a tool, to show that one list with an entry is enough.
  const std::string one_prompt =
      R"({"tools":[],"prompts":[{"name":"p"}],"resources":[],"resourceTemplates":[],"capabilities":{}})";
  // A URL needs a scheme but not a particular one: "localhost:3000" passes because it reads as
  // scheme "localhost" with the rest "3000", while "example.com" has none. A command is tested
  // only for being empty, so a single blank passes. Each transport ignores the other's field, even
  // when that is invalid.
  expect_checks({
      {"no url", http, tool, url_required},
      {"null url", http + R"(,"url":null)", tool, url_required},
      {"empty url", http + R"(,"url":"")", tool, url_required},
      {"no scheme", http + R"(,"url":"example.com")", tool, url_invalid},
      {"blank url", http + R"(,"url":"   ")", tool, url_invalid},
      {"space in host", http + R"(,"url":"http://exa mple.com/")", tool, url_invalid},
      {"scheme and rest", http + R"(,"url":"localhost:3000")", tool, nullptr},
      {"any scheme", http + R"(,"url":"mailto:someone@example.com")", tool, nullptr},
      {"http url", http + R"(,"url":"http://127.0.0.1:3000/mcp")", tool, nullptr},
      {"no url, nothing discovered", http, nothing,
       {{"url", "URL is required for Streamable HTTP transport"}, {"_form", kNoCapability}}},
      {"http ignores the command", http + R"(,"url":"http://h/","command":"")", tool, nullptr},
      {"no command", stdio, tool, {{"command", "Command is required for stdio transport"}}},
      {"empty command", stdio + R"(,"command":"")", tool, {{"command", "Command is required for stdio transport"}}},
      {"blank command passes", stdio + R"(,"command":" ")", tool, nullptr},
      {"stdio ignores the url", stdio + R"(,"command":"run","url":"not a url")", tool, nullptr},
      {"capabilities without items", stdio + R"(,"command":"run")", capabilities_only, {{"_form", kNoCapability}}},
      {"one prompt is enough", stdio + R"(,"command":"run")", one_prompt, nullptr},
  });
}

TEST_F(ServerCommands, StageThreeChecksEveryEnvEntryOfStdioServers) {
  // Ends after `"env":`, so each case adds just the object.
  const std::string stdio = R"("name":"ab","transport":"stdio","command":"run","env":)";
  const std::string tool(kOneTool);
  // Only the letters A to Z and the underscore are accepted in a name, so the digit in PATH_2
  // fails. The finding's key is "env." and the name, converted like other keys: PATH_2 is answered
  // as env.PATH2 and my_var as env.myVar.
  const std::string caps = "Environment variable names must be in all caps";
  // A map holds one message for each key, and the value is checked after the name. In "all
  // together" the entry `lower` fails both checks, so the later message about its value is the one
  // that remains. The valid entry OK adds nothing.
  expect_checks({
      {"caps and underscore", stdio + R"({"API_KEY":"k","_X_":"v"})", tool, nullptr},
      {"a digit", stdio + R"({"PATH_2":"v"})", tool, {{"env.PATH2", caps}}},
      {"lower case", stdio + R"({"my_var":"v"})", tool, {{"env.myVar", caps}}},
      {"non-ASCII", stdio + R"({"ÄPFEL":"v"})", tool, {{"env.ÄPFEL", caps}}},
      {"empty name", stdio + R"({"":"v"})", tool, {{"env.", "Environment variable names cannot be empty"}}},
      // Both name findings for "env. "; the map keeps the later one.
      {"a space", stdio + R"({" ":"v"})", tool, {{"env. ", caps}}},
      {"blank value", stdio + R"({"API_KEY":"  "})", tool,
       {{"env.APIKEY", "Environment variable values cannot be empty"}}},
      {"empty value", stdio + R"({"KEY":""})", tool, {{"env.KEY", "Environment variable values cannot be empty"}}},
      {"all together", stdio + R"({"lower":"","OK":"v"})", std::string(kNothingDiscovered),
       {{"env.lower", "Environment variable values cannot be empty"}, {"_form", kNoCapability}}},
      {"http ignores env", R"("name":"ab","transport":"http","url":"http://h/","env":{"my var":""})", tool, nullptr},
  });
}

// Follows three servers through insert, read, update and listing, and ends with the events they
// left.
TEST_F(ServerCommands, SavesRecordsAndListsInCreationOrder) {
  EXPECT_EQ(answer("get_servers", "{}"), R"({"success":true,"data":{"servers":[]}})");

  // The form carries a URL although the transport is stdio. The save accepts it and the record
  // below must show null in its place.
  const std::string reply = answer(
      "save_server", save_args(R"("name":"First","transport":"stdio","command":"run-it","env":{"TOKEN":"t"},)"
                               R"("description":"the first","templateKey":"stdio-slack","url":"http://dropped")"));
  auto envelope = json::parse(reply).value();
  ASSERT_EQ(envelope["success"], true) << reply;
  const std::string first = envelope["data"]["id"].get<std::string>();
  // The reply holds the new id and nothing else of the record.
  EXPECT_EQ(reply, R"({"success":true,"data":{"id":")" + first + "\"}}");
  // The length of a UUID in its text form with hyphens.
  EXPECT_EQ(first.size(), 36u);

  const std::string second =
      data("save_server", save_args(R"("name":"Second","transport":"http","url":"http://127.0.0.1:9/mcp",)"
                                    R"("command":"dropped","env":{"A":"b"})"))["id"].get<std::string>();

  // The record: members in order, absent ones null, the URL kept only for http.
  const auto [created, updated] = times_of(first);
  // The discovered items as the record writes them, member order included, since the comparison
  // below is of text.
  const std::string discovered_text =
      R"({"tools":[{"inputSchema":{"type":"object"},"name":"echo"}],"prompts":[],"resources":[],)"
      R"("resourceTemplates":[],"capabilities":{"tools":{}}})";
  const std::string first_record =
      fmt::format(R"({{"id":"{}","name":"First","transport":"stdio","createdAt":{},"updatedAt":{},"command":"run-it",)"
                  R"("env":{{"TOKEN":"t"}},"url":null,"description":"the first","discovered":{},"templateKey":"stdio-slack"}})",
                  first, created, updated, discovered_text);
  // The unknown argument "other" is ignored.
  EXPECT_EQ(answer("get_server", R"({"id":")" + first + R"(","other":1})"), R"({"success":true,"data":)" + first_record + "}");
  const auto second_record = data("get_server", R"({"id":")" + second + "\"}");
  // The opposite of the first server: http keeps its URL, and the command and env from the form
  // are not stored.
  EXPECT_EQ(second_record["url"], "http://127.0.0.1:9/mcp");
  EXPECT_TRUE(second_record["command"].is_null());
  EXPECT_TRUE(second_record["env"].is_null());

  // An update keeps the row's place; a new server comes last.
  const std::string updated_id =
      data("save_server", save_args(R"("name":"First again","transport":"stdio","command":"run-it")", kOneTool,
                                    R"("id":")" + first + "\","))["id"].get<std::string>();
  // The save went in with the first server's id and must change that row, not add one.
  EXPECT_EQ(updated_id, first);
  const std::string third = save_stdio_server("Third");
  // get_servers takes no arguments, so even an array in their place is accepted.
  auto listed = data("get_servers", R"([1,2])")["servers"];
  ASSERT_EQ(listed.size(), 3u);
  // The updated server is still first although it was written after the second: the order is that
  // of creation.
  EXPECT_EQ(listed[0]["id"], first);
  EXPECT_EQ(listed[0]["name"], "First again");
  EXPECT_EQ(listed[1]["id"], second);
  EXPECT_EQ(listed[2]["id"], third);
  // The listing writes each server exactly as get_server does.
  std::string records;
  for (const auto& id : {first, second, third}) {
    const std::string one = answer("get_server", R"({"id":")" + id + "\"}");
    // Cuts the record out of its envelope by dropping the 23 characters before the value of `data`
    // and the closing brace. An answer whose record has n characters is n + 24 long, so n remain.
    records += (records.empty() ? "" : ",") + one.substr(std::string_view(R"({"success":true,"data":)").size(),
                                                          one.size() - 1 - std::string_view(R"({"success":true,"data":)").size());
  }
  // The records are joined by commas as a JSON array, so the listing is checked down to the
  // character.
  EXPECT_EQ(answer("get_servers", "{}"), R"({"success":true,"data":{"servers":[)" + records + "]}}");

  // One event for each save, in the order of the calls. An update has a type of its own and
  // carries the new name; the reads in between leave nothing.
  EXPECT_EQ(events(), (Events{
                          {"server.created", R"({"id":")" + first + R"(","name":"First","transport":"stdio"})"},
                          {"server.created", R"({"id":")" + second + R"(","name":"Second","transport":"http"})"},
                          {"server.updated", R"({"id":")" + first + R"(","name":"First again","transport":"stdio"})"},
                          {"server.created", R"({"id":")" + third + R"(","name":"Third","transport":"stdio"})"},
                      }));
}

TEST_F(ServerCommands, FailedWritesAreRecordedAndLogged) {
  log::ScopedCapture capture;
  // The quotes in the name check that the event payload is escaped as JSON.
  const std::string form = R"("name":"Named \"x\"","transport":"stdio","command":"run")";

  // Any id, the empty one included, is an update.
  EXPECT_EQ(answer("save_server", save_args(form, kOneTool, R"("id":"",)")),
            failure("DB_NOT_FOUND", "Server with ID '' not found"));
  EXPECT_EQ(answer("save_server", save_args(form, kOneTool, R"("id":"nope",)")),
            failure("DB_NOT_FOUND", "Server with ID 'nope' not found"));

  // An insert that the database refuses.
  sql("CREATE TRIGGER refuse_servers BEFORE INSERT ON servers BEGIN SELECT RAISE(ABORT, 'no more'); END");
  // A null id means an insert, the same as no id, so this save meets the trigger. The two updates
  // above would not have.
  auto refused = parsed_answer("save_server", save_args(form, kOneTool, R"("id":null,)"));
  EXPECT_EQ(refused["error"]["code"], "DB_QUERY_ERROR");
  const std::string refused_text = refused["error"]["message"].get<std::string>();
  EXPECT_EQ(refused_text.rfind("Failed to create server ", 0), 0u) << refused_text;
  // The trigger's own text must be somewhere in the message, so that the cause is not lost.
  EXPECT_NE(refused_text.find("no more"), std::string::npos) << refused_text;

  const auto stored = events();
  ASSERT_EQ(stored.size(), 3u);
  // The event has the error's display text, which differs from the message in the answer: "Entity
  // not found: Server with id" here, "Server with ID ... not found" there.
  EXPECT_EQ(stored[0], (std::pair<std::string, std::string>{
                           "server.update.failed",
                           R"({"error":"Database: Entity not found: Server with id ''","id":"","name":"Named \"x\""})"}));
  EXPECT_EQ(stored[1].second, R"({"error":"Database: Entity not found: Server with id 'nope'","id":"nope","name":"Named \"x\""})");
  EXPECT_EQ(stored[2].first, "server.create.failed");
  auto payload = json::parse(stored[2].second).value();
  // For a failed insert the id is null, since the caller gave none. The error is the answer's
  // message with the display prefix before it.
  EXPECT_EQ(payload, (json::Value{{"error", "Database: Query execution error: " + refused_text},
                                  {"id", nullptr},
                                  {"name", "Named \"x\""}}));

  // Each failed write logs one error here. The mapping to an answer logs a separate warning under
  // its own target, counted below.
  const auto errors = capture->for_target("system:api");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1].level, log::Level::Error);
  EXPECT_EQ(errors[1].module_path, "qm_gateway::methods::servers");
  EXPECT_EQ(errors[1].message, "Failed to save server: Database: Entity not found: Server with id 'nope'");
  EXPECT_EQ(capture->for_target("system:command:error_map").size(), 3u);

  // A failed check writes nothing, records nothing and logs no error.
  capture->clear();
  // The unknown transport is refused by the check, before anything reaches the database. The
  // capture was cleared first, so the counts below are for this call alone.
  EXPECT_EQ(parsed_answer("save_server", save_args(R"("name":"ab","transport":"ftp")"))["error"]["code"],
            "VALIDATION_ERROR");
  EXPECT_EQ(events().size(), 3u);
  EXPECT_TRUE(capture->for_target("system:api").empty());
  // The answer is still made by the error mapping, so its warning appears even when nothing else
  // is logged.
  EXPECT_EQ(capture->for_target("system:command:error_map").size(), 1u);
}

TEST_F(ServerCommands, AFailingEventRecordingChangesNoAnswer) {
  // Saved before events are refused, so this one leaves its event.
  const std::string kept = save_stdio_server("Kept");
  refuse_events();
  // The insert must stand and be answered with its id although the event cannot be stored.
  const std::string saved = save_stdio_server("Saved without its event");
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(answer("remove_server", R"({"id":")" + kept + "\"}"), R"({"success":true,"data":null})");
  // The same holds for a failure: the caller gets the original error and not the one from
  // recording it.
  EXPECT_EQ(answer("remove_server", R"({"id":"gone"})"), failure("DB_NOT_FOUND", "Server with ID 'gone' not found"));
  auto listed = data("get_servers", "{}")["servers"];
  // Both changes took effect: the kept server is gone and the later one is there.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], saved);
  EXPECT_EQ(events().size(), 1u);  // the first save's only
}

TEST_F(ServerCommands, RemovesAServerWithItsAssociations) {
  const std::string one = save_stdio_server("One");
  const std::string two = save_stdio_server("Two");
  insert_client("c1");
  insert_client("c2");
  // Both clients get both servers, so the removal has to clear a link for each client and leave
  // the other link alone.
  for (const char* client : {"c1", "c2"}) {
    EXPECT_EQ(answer("set_client_server_ids",
                     fmt::format(R"({{"request":{{"clientId":"{}","serverIds":["{}","{}"]}}}})", client, one, two)),
              R"({"success":true,"data":null})");
  }

  EXPECT_EQ(answer("remove_server", R"({"id":")" + one + "\"}"), R"({"success":true,"data":null})");
  // Removing a server twice is an error, not a silent success.
  EXPECT_EQ(answer("remove_server", R"({"id":")" + one + "\"}"),
            failure("DB_NOT_FOUND", "Server with ID '" + one + "' not found"));
  for (const char* client : {"c1", "c2"}) {
    // Only the link to the removed server is gone; the client and its other server are untouched.
    EXPECT_EQ(answer("get_client_server_ids", fmt::format(R"({{"id":"{}"}})", client)),
              R"({"success":true,"data":{"serverIds":[")" + two + "\"]}}");
  }
  EXPECT_EQ(answer("get_server", R"({"id":")" + one + "\"}"), failure("DB_NOT_FOUND", "Server with ID '" + one + "' not found"));

  const auto stored = events();
  // The first four events come from the setup, so the two removals are at index 4 and 5.
  ASSERT_EQ(stored.size(), 6u);
  // Removal events have a plain text payload, unlike the JSON objects of the save events.
  EXPECT_EQ(stored[4], (std::pair<std::string, std::string>{"server.deleted", "Server ID: " + one}));
  EXPECT_EQ(stored[5], (std::pair<std::string, std::string>{
                           "server.delete.failed",
                           "Server ID " + one + ": Database: Entity not found: Server with id '" + one + "'"}));
}

TEST_F(ServerCommands, AUniqueNameIndexFailsAnUpdateAndAnInsertEachWithItsOwnAnswer) {
  const std::string first = save_stdio_server("One");
  const std::string second = save_stdio_server("Two");
  sql("DELETE FROM system_events");
  // Reads complete rows in a fixed order, so a change to any column of any server shows up in the
  // comparison.
  const auto stored_servers = [&] { return gateway::test::rows(*raw_, "SELECT * FROM servers ORDER BY rowid"); };
  const auto before = stored_servers();
  // Created after both servers exist with different names. From here on a save with the name "One"
  // collides.
  sql("CREATE UNIQUE INDEX one_server_per_name ON servers (name)");

  // The id of a refused insert is known only from the answer, so the expected texts keep "{}" in
  // its place and are filled in for each run.
  struct Case {
    std::string label;
    std::string id_member;
    std::string code;
    std::string message;  // "{}": the id the insert tried
    std::string display;  // the error's display text, "{}" as above
    std::string event_type;
    json::Value event_id;
  };
  const std::string unique = "Failed to update server " + second +
                             ": error returned from database: (code: 2067) UNIQUE constraint failed: servers.name";
  // The same broken index gives two kinds of error: the update reports a failed query with the
  // database's text, the insert a duplicate. Their codes, messages and events therefore differ.
  const Case cases[] = {
      {"an update to a taken name", R"("id":")" + second + "\",", "DB_QUERY_ERROR", unique,
       "Database: Query execution error: " + unique, "server.update.failed", second},
      // SQLite names no constraint: the field is "id", the value the new id.
      {"an insert of a taken name", "", "DB_DUPLICATE", "Duplicate Server found for field 'id' with value '{}'",
       "Database: Duplicate entity: Server with unique field 'id' having value '{}'", "server.create.failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what the case before recorded, so that exactly one event must remain.
    sql("DELETE FROM system_events");
    log::ScopedCapture capture;
    const std::string reply =
        answer("save_server", save_args(R"("name":"One","transport":"stdio","command":"run-it")", kOneTool, c.id_member));
    // Stays empty for the update, whose texts have no place to fill.
    std::string tried;
    if (c.message.find("{}") != std::string::npos) {
      const auto message = json::parse(reply).value()["error"]["message"].get<std::string>();
      // The message ends with the id in single quotes. Searching back from the last character but
      // one skips the closing quote and finds the opening one. For "value 'ab'", 10 long, that is
      // index 6, and the next line takes 10 - 6 - 2 = 2 characters from index 7.
      const auto open = message.rfind("'", message.size() - 2);
      tried = message.substr(open + 1, message.size() - open - 2);
      EXPECT_EQ(tried.size(), 36u) << message;
      // The id belongs to the refused insert, not to the server that already has the name.
      EXPECT_NE(tried, first);
    }
    // These format strings are known only at run time, so fmt needs runtime() to accept them. A
    // text without "{}" simply ignores the argument.
    const std::string display = fmt::format(fmt::runtime(c.display), tried);
    EXPECT_EQ(reply, failure(c.code, fmt::format(fmt::runtime(c.message), tried)));

    const auto events_now = events();
    ASSERT_EQ(events_now.size(), 1u);
    EXPECT_EQ(events_now[0].first, c.event_type);
    // The insert's event has a null id even though the error text names the one that was tried.
    EXPECT_EQ(json::parse(events_now[0].second).value(),
              (json::Value{{"error", display}, {"id", c.event_id}, {"name", "One"}}));
    const auto errors = capture->for_target("system:api");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].module_path, "qm_gateway::methods::servers");
    EXPECT_EQ(errors[0].message, "Failed to save server: " + display);
    EXPECT_EQ(capture->for_target("system:command:error_map").size(), 1u);
    // A refused save leaves each column as it was, the update's other fields included.
    EXPECT_EQ(stored_servers(), before);
  }
}

// Makes the removal fail at each of its steps in turn: deleting the links, deleting the row,
// committing, and beginning the transaction.
TEST_F(ServerCommands, AFailedRemovalIsRecordedLoggedAndChangesNothing) {
  const std::string id = save_stdio_server("One");
  insert_client("c1");
  ASSERT_EQ(answer("set_client_server_ids", R"({"request":{"clientId":"c1","serverIds":[")" + id + "\"]}}"),
            R"({"success":true,"data":null})");
  // Puts the rows of both tables into one list, so a single comparison covers the server and its
  // link to the client.
  const auto stored = [&] {
    auto all = gateway::test::rows(*raw_, "SELECT * FROM servers");
    for (auto& link : gateway::test::rows(*raw_, "SELECT * FROM client_servers")) all.push_back(std::move(link));
    return all;
  };
  const auto before = stored();
  const std::string refused = ": error returned from database: (code: 1811) refused";

  const std::string associations = "Failed to delete client-server associations for server " + id + refused;
  const std::string row = "Failed to delete server " + id + refused;
  // The foreign key is declared deferred, so SQLite checks it only at the commit. Both deletes
  // have succeeded by then.
  const std::string commit = "Failed to commit transaction for server " + id +
                             ": error returned from database: (code: 787) FOREIGN KEY constraint failed";
  const std::string begin = "Failed to start transaction: " + std::string(gateway::test::kNoFreeConnection);
  // Each case has the SQL that causes the failure, the SQL that lifts it again, and the code,
  // message and display text expected. The last has no SQL: it is the one where the removal cannot
  // start a transaction.
  const StorageFault cases[] = {
      {"the associations are kept",
       gateway::test::refuse_deletes_on("client_servers"),
       std::string(gateway::test::kLiftRefusal), "DB_QUERY_ERROR", associations, "Database: Query execution error: " + associations},
      {"the row is kept", gateway::test::refuse_deletes_on("servers"),
       std::string(gateway::test::kLiftRefusal), "DB_QUERY_ERROR", row, "Database: Query execution error: " + row},
      // A deferred reference to the server fails only the commit.
      {"the commit fails",
       "CREATE TABLE pins (server_id TEXT REFERENCES servers (id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO pins VALUES ('" + id + "')",
       "DROP TABLE pins", "DB_TRANSACTION_ERROR", commit, "Database: Transaction error: " + commit},
      {"no transaction begins", "", "", "DB_TRANSACTION_ERROR", begin, "Database: Transaction error: " + begin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM system_events");
    log::ScopedCapture capture;
    // The fault has to surround only the removal. The checks after it read the database again, and
    // the next case needs it working.
    const std::string reply = answer_with_fault(
        c, [&] { return answer("remove_server", R"({"id":")" + id + "\"}"); });
    EXPECT_EQ(reply, failure(c.code, c.message));
    // The flag is true just for the case without SQL of its own, where no transaction could begin.
    expect_failure_event(capture.sink(), c.plant.empty(),
                         {{"server.delete.failed", "Server ID " + id + ": " + c.display}});
    const auto errors = capture->for_target("system:api");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].module_path, "qm_gateway::methods::servers");
    EXPECT_EQ(errors[0].message, "Failed to remove server: " + c.display);
    EXPECT_EQ(capture->for_target("system:command:error_map").size(), 1u);
    // Shows the rollback: when the row is kept or the commit fails, the links had already been
    // deleted and must be back.
    EXPECT_EQ(stored(), before);
  }
  // With the faults gone the same call succeeds, so no failed attempt left anything behind that
  // blocks the removal.
  EXPECT_EQ(answer("remove_server", R"({"id":")" + id + "\"}"), R"({"success":true,"data":null})");
}

TEST_F(ServerCommands, GetServerMatchesTheIdExactly) {
  const std::string id = save_stdio_server("Exact");
  std::string upper = id;
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char can have.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The stored id in upper case or with a blank on either side is a different id: the lookup
  // neither folds case nor trims. The answer repeats the id exactly as it was given.
  for (const std::string& other : {std::string(), upper, " " + id, id + " "}) {
    EXPECT_EQ(answer("get_server", R"({"id":)" + json_text(other) + "}"),
              failure("DB_NOT_FOUND", "Server with ID '" + other + "' not found"));
  }
}

TEST_F(ServerCommands, UnreadableRowsAndTablesReachTheAnswer) {
  const std::string broken = save_stdio_server("Broken");
  const std::string fine = save_stdio_server("Fine");
  // Valid JSON but not an object, so the row can be fetched and fails only when it is converted.
  sql("UPDATE servers SET env = '[1]' WHERE id = '" + broken + "'");
  {
    log::ScopedCapture capture;
    auto listed = data("get_servers", "{}")["servers"];
    // One bad row does not fail the listing. It is left out, and the log line is the only trace of
    // it.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], fine);
    EXPECT_EQ(capture->messages("system:proxy"),
              std::vector<std::string>{"Failed to convert server record: invalid type: sequence, expected a map"});
  }
  // Asked for by its id, the same row is an error, with the reason that the listing merely logged.
  EXPECT_EQ(answer("get_server", R"({"id":")" + broken + "\"}"),
            failure("DB_CONVERSION_ERROR", "invalid type: sequence, expected a map"));
  // This time the column is not JSON at all; the code is the same as for the wrong type.
  sql("UPDATE servers SET discovered = 'not json' WHERE id = '" + fine + "'");
  EXPECT_EQ(parsed_answer("get_server", R"({"id":")" + fine + "\"}")["error"]["code"], "DB_CONVERSION_ERROR");

  // Now the query itself fails, before there are any rows to convert, so the code changes from
  // conversion to query error.
  sql("ALTER TABLE servers RENAME TO servers_elsewhere");
  auto failed = parsed_answer("get_servers", "{}");
  EXPECT_EQ(failed["error"]["code"], "DB_QUERY_ERROR");
  EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind("Failed to fetch servers: ", 0), 0u) << failed.dump();
  // A failed listing has no `data` at all, so it cannot be taken for an empty list.
  EXPECT_FALSE(failed.contains("data"));
  auto one = parsed_answer("get_server", R"({"id":"x"})");
  // The single lookup has a message of its own that includes the id.
  EXPECT_EQ(one["error"]["message"].get<std::string>().rfind("Failed to fetch server x: ", 0), 0u) << one.dump();
}

TEST_F(ServerCommands, UnreadableArgumentsRejectTheCall) {
  // An array has no keys, so `["id"]` lacks the id, and "ID" does not match "id". Within a request
  // the id is read before the form: `{"id":5}` is reported for its type and not for the absent
  // form.
  struct Case {
    std::string name;
    std::string args;
    std::string reason;
  } cases[] = {
      {"get_server", "{}", "command get_server missing required key id"},
      {"get_server", R"(["id"])", "command get_server missing required key id"},
      {"get_server", R"({"id":7})", "invalid type: integer, expected a string"},
      {"get_server", R"({"id":null})", "invalid type: null, expected a string"},
      {"remove_server", R"({"ID":"x"})", "command remove_server missing required key id"},
      {"remove_server", R"({"id":["x"]})", "invalid type: sequence, expected a string"},
      {"save_server", "{}", "command save_server missing required key request"},
      {"save_server", R"({"request":"x"})", "invalid type: string, expected struct SaveServerRequest"},
      {"save_server", R"({"request":{"id":"x"}})", "missing field `form`"},
      {"save_server", R"({"request":{"id":5}})", "invalid type: integer, expected a string"},
      {"save_server", R"({"request":{"form":{"name":"ab","transport":"stdio"}}})", "missing field `discovered`"},
      {"save_server", save_args(R"("transport":"stdio")"), "missing field `name`"},
      {"save_server", save_args(R"("name":"ab","transport":"stdio")", "{}"), "missing field `tools`"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    ASSERT_FALSE(reply) << c.name << " " << c.args << ": " << *reply;
    // The message names the command's top-level argument even when the fault lies deeper: a form
    // without a name is still reported as invalid args `request`.
    EXPECT_EQ(reply.error(), fmt::format("invalid args `{}` for command `{}`: {}",
                                         c.name == "save_server" ? "request" : "id", c.name, c.reason))
        << c.args;
  }
  // Rejected calls end before the command runs. Not even a failure event is recorded, unlike for a
  // save or removal that fails in the database.
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace qm::desktop
