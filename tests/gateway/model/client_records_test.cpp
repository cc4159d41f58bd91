/*
 * Pins the exact JSON text of the client, template and event records, and the reading and
 * validation of client requests. Writers are compared as whole strings, so member order, number
 * format and null handling are all part of what is checked. Readers go through parse_json first
 * and are then matched on the full error text. Reading and validating are separate steps: a name
 * of the wrong length is reported by the validator, not by the type checks in the reader table.
 */
#include "gateway/model/client_records.hpp"

#include "core/json/reader.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::gateway {
namespace {

using qm::test::parse_json;

// Hands the writer an empty string and returns it, so a comparison covers the entire output and a
// stray character before or after the record would fail.
template <class T, class Write>
std::string written_by(const T& record, Write write) {
  std::string out;
  write(record, out);
  return out;
}

TEST(ClientRecordsJson, Writers) {
  // JSON has no infinity, so updatedAt comes out as null, while a whole double keeps its fraction
  // mark: 1734567890123.0 does not shrink to an integer. An absent templateKey is written as null,
  // not left out.
  EXPECT_EQ(written_by(ClientRecord{"c1", "Cline", "Detected", "C:\\Users\\u\\cline.json", 1734567890123.0,
                                 std::numeric_limits<double>::infinity(), std::nullopt},
                    serialize_client_record),
            R"({"id":"c1","name":"Cline","status":"Detected","configPath":"C:\\Users\\u\\cline.json",)"
            R"("createdAt":1734567890123.0,"updatedAt":null,"templateKey":null})");
  EXPECT_EQ(written_by(ClientRecord{"c1", "n", "Configured", "/p", 0.5, 2.0, "cline_windows"}, serialize_client_record),
            R"({"id":"c1","name":"n","status":"Configured","configPath":"/p","createdAt":0.5,"updatedAt":2.0,)"
            R"("templateKey":"cline_windows"})");

  EXPECT_EQ(written_by(ClientTemplate{"cline_windows", "Cline", "{home}\\AppData\\cline.json", "windows"},
                       serialize_client_template),
            R"({"key":"cline_windows","name":"Cline","configTemplate":"{home}\\AppData\\cline.json","os":"windows"})");

  // The env of a server template is text, so "{}" stays a quoted string in the output and is not
  // embedded as an object.
  EXPECT_EQ(
      written_by(ServerTemplate{"stdio-slack", "Slack", "Slack workspace", "stdio", "npx -y slack", "{}", std::nullopt},
                 serialize_server_template),
      R"({"key":"stdio-slack","name":"Slack","description":"Slack workspace","transport":"stdio",)"
      R"("command":"npx -y slack","env":"{}","url":null})");
  EXPECT_EQ(
      written_by(ServerTemplate{"h", "H", "", "http", std::nullopt, std::nullopt, "https://x"}, serialize_server_template),
      R"({"key":"h","name":"H","description":"","transport":"http","command":null,"env":null,"url":"https://x"})");

  // The payload is JSON held as text: it is escaped into a string, so whoever reads the event has
  // to parse it a second time.
  EXPECT_EQ(written_by(SystemEvent{"0193-7", EventSource::Connector, "server.created", R"({"id":"s1"})"},
                       serialize_system_event),
            R"({"id":"0193-7","source":"Connector","eventType":"server.created","payload":"{\"id\":\"s1\"}"})");
  EXPECT_EQ(written_by(SystemEvent{"e", EventSource::Gateway, "client.renamed", std::nullopt}, serialize_system_event),
            R"({"id":"e","source":"Gateway","eventType":"client.renamed","payload":null})");
}

TEST(EventSource, TextForms) {
  for (auto source : {EventSource::Desktop, EventSource::Gateway, EventSource::Connector, EventSource::System})
    EXPECT_EQ(event_source_from_text(event_source_to_text(source)).value(), source);
  EXPECT_EQ(event_source_to_text(EventSource::System), "System");
  // Matching is exact, so a lower-case first letter or a trailing space is refused. The message
  // quotes the input with its quotes, backslashes and newlines escaped, which keeps it on one
  // line.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"gateway", R"(invalid value "gateway" for enum EventSource)"},
      {"", R"(invalid value "" for enum EventSource)"},
      {"Gateway ", R"(invalid value "Gateway " for enum EventSource)"},
      {"a\"b\\c\n", R"(invalid value "a\"b\\c\n" for enum EventSource)"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_source_from_text(c.text).error(), c.error) << c.text;
}

TEST(ClientRequests, Readers) {
  EXPECT_EQ(deserialize_client_form_data(parse_json(R"({"name":"My client","other":[1]})")).value().name, "My client");
  // A struct may also arrive as an array, its members taken by position.
  EXPECT_EQ(deserialize_client_form_data(parse_json(R"(["x"])")).value().name, "x");
  auto ids = deserialize_set_client_server_ids_request(parse_json(R"({"clientId":"c","serverIds":["b","a"]})"));
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->client_id, "c");
  // The ids keep the order of the request; they are not sorted.
  EXPECT_EQ(ids->server_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(deserialize_set_client_server_ids_request(parse_json(R"({"clientId":"c","serverIds":[]})"))
                  .value()
                  .server_ids.empty());
  EXPECT_EQ(deserialize_set_client_server_ids_request(parse_json(R"(["c",["s"]])")).value().server_ids.size(), 1u);

  // These lambdas capture nothing, so they convert to the plain function pointers in the table,
  // letting one loop drive readers with different result types. Each expects a failing read, as it
  // goes straight to error().
  constexpr auto form_error = [](const json::Value& v) { return deserialize_client_form_data(v).error(); };
  constexpr auto ids_error = [](const json::Value& v) { return deserialize_set_client_server_ids_request(v).error(); };
  // Arrays have two length messages: too short names the struct and its size, as with [] for one
  // element, while too long, as with ["a","b"], only says that fewer were expected. When both
  // members are missing, as in {}, clientId is the one named.
  struct Case {
    std::string (*read)(const json::Value&);
    const char* text;
    const char* error;
  } cases[] = {
      {form_error, R"({"name":5})", "invalid type: integer, expected a string"},
      {form_error, R"({"name":null})", "invalid type: null, expected a string"},
      {form_error, R"({})", "missing field `name`"},
      {form_error, R"([])", "invalid length 0, expected struct ClientFormData with 1 element"},
      {form_error, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {form_error, R"("a")", "invalid type: string, expected struct ClientFormData"},
      {ids_error, R"({"clientId":"c"})", "missing field `serverIds`"},
      {ids_error, R"({})", "missing field `clientId`"},
      {ids_error, R"({"clientId":"c","serverIds":null})", "invalid type: null, expected a sequence"},
      {ids_error, R"({"clientId":"c","serverIds":["a",2]})", "invalid type: integer, expected a string"},
      {ids_error, R"(["c"])", "invalid length 1, expected struct SetClientServerIdsRequest with 2 elements"},
      {ids_error, R"(["c",[],3])", "invalid length 3, expected fewer elements in array"},
      {ids_error, R"(1.5)", "invalid type: floating point, expected struct SetClientServerIdsRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parse_json(c.text)), c.error) << c.text;
}

TEST(ClientFormData, NameLengthInUtf8Bytes) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // One character in two bytes, to tell a byte count from a character count: 25 of them make 50
  // bytes and pass, 26 make 52 and fail, and a single one already meets the minimum of 2.
  const std::string two_bytes = "\xc3\xa9";
  struct Case {
    std::string name;
    const char* message;  // null: passes
  } cases[] = {
      {"a", "length is lower than 2"},
      {"", "length is lower than 2"},
      {"  ", nullptr},
      {repeat("a", 50), nullptr},
      {repeat("a", 51), "length is greater than 50"},
      {repeat(two_bytes, 25), nullptr},
      {repeat(two_bytes, 26), "length is greater than 50"},
      {two_bytes, nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate_client_form_data(ClientFormData{c.name});
    if (!c.message) {
      EXPECT_TRUE(result) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // Compares the whole error, so a second finding, or one for another field, would fail too.
    EXPECT_EQ(result.error(), GatewayError::validation({ValidationDetail::for_field("name", c.message)})) << c.name;
  }
}

}  // namespace
}  // namespace qm::gateway
