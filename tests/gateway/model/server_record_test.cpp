/*
 * Pins the JSON text that server records and the items discovered on a server are written to, and
 * what the reader accepts and refuses. Two helpers wrap the serializers, which write into a
 * caller's string, so that tests can compare returned text. Round trips go from text to value and
 * back, and once more through a parsed json::Value that must yield an equal value. The fault tests
 * compare wording, so rephrasing a reader's message breaks them.
 */
#include "gateway/model/server_record.hpp"

#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::gateway {
namespace {

// The written form of a default DiscoveredOnServer: empty lists and empty capabilities are written
// out rather than dropped or turned into null.
constexpr const char* kEmptyDiscovered =
    R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";

std::string record_text(const ServerRecord& record) {
  std::string out;
  serialize_server_record(record, out);
  return out;
}

std::string discovered_text(const DiscoveredOnServer& value) {
  std::string out;
  serialize_discovered_on_server(value, out);
  return out;
}

TEST(ServerRecordJson, AbsentOptionalsAreNull) {
  ServerRecord record{
      .id = "s1", .name = "Files", .transport = "stdio", .created_at = 1734567890123.0, .updated_at = 1734567890124.5};
  EXPECT_EQ(record_text(record),
            R"({"id":"s1","name":"Files","transport":"stdio","createdAt":1734567890123.0,"updatedAt":1734567890124.5,)"
            R"("command":null,"env":null,"url":null,"description":null,"discovered":null,"templateKey":null})");

  // JSON has no number for infinity or NaN, so both times must come out as null. The optionals are
  // now set, some to empty values: an empty env stays {} and an empty url stays "", distinct from
  // the null of an absent one.
  record.created_at = std::numeric_limits<double>::infinity();
  record.updated_at = std::numeric_limits<double>::quiet_NaN();
  record.command = "npx -y server";
  record.env = EnvMap{};
  record.url = "";
  record.description = "d";
  record.discovered = DiscoveredOnServer{};
  record.template_key = "stdio-files";
  EXPECT_EQ(record_text(record),
            std::string(R"({"id":"s1","name":"Files","transport":"stdio","createdAt":null,"updatedAt":null,)"
                        R"("command":"npx -y server","env":{},"url":"","description":"d","discovered":)") +
                kEmptyDiscovered + R"(,"templateKey":"stdio-files"})");

  record.env = EnvMap{{"API_KEY", "k"}, {"HOME", "/h"}};
  EXPECT_NE(record_text(record).find(R"("env":{"API_KEY":"k","HOME":"/h"})"), std::string::npos);
}

TEST(ServerRecordJson, TextsEscapedAsJson) {
  ServerRecord record{.id = "i", .name = "q\"b\\n\nc\x01/\xd0\x96\xd0\xb8", .transport = "http"};
  EXPECT_NE(record_text(record).find(R"("name":"q\"b\\n\nc\u0001/Жи")"), std::string::npos) << record_text(record);
}

TEST(DiscoveredOnServer, TextRoundTrips) {
  // Items keep their members (keys in byte order); capabilities keep their
  // declaration order.
  const char* texts[] = {
      kEmptyDiscovered,
      R"({"tools":[{"annotations":{"title":"T"},"inputSchema":{"properties":{},"type":"object"},"name":"echo","x":1}],)"
      R"("prompts":[{"arguments":[{"name":"a","required":true}],"name":"p"}],)"
      R"("resources":[{"name":"r","size":3,"uri":"file:///r"}],)"
      R"("resourceTemplates":[{"name":"t","uriTemplate":"file:///{p}"}],)"
      R"("capabilities":{"experimental":{"x":{}},"logging":{},"completions":{},"prompts":{"listChanged":true},)"
      R"("resources":{"subscribe":true,"listChanged":false},"tools":{}}})",
      R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{"resources":{"subscribe":true}}})",
  };
  // String equality works because the texts already have the writer's key order. A new text in
  // another order could be read without error and still fail here.
  for (const char* text : texts) {
    auto value = deserialize_discovered_on_server_text(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    EXPECT_EQ(discovered_text(*value), text);
    EXPECT_EQ(deserialize_discovered_on_server(json::parse(text).value()).value(), *value);
  }
}

TEST(DiscoveredOnServer, ReadForms) {
  // The members stand in another order than the writer's, and the unknown member extra is passed
  // over with all that is nested in it.
  const std::string caps_first = R"({"capabilities":{"tools":{}},"extra":{"any":[1,{}]},"prompts":[],)"
                                 R"("resourceTemplates":[],"resources":[],"tools":[]})";
  auto value = deserialize_discovered_on_server_text(caps_first);
  ASSERT_TRUE(value) << value.error();
  EXPECT_TRUE(value->capabilities.tools.has_value());

  // The array form goes by position, in the order the writer lists the members, so the fifth
  // element is read as the capabilities.
  auto from_array = deserialize_discovered_on_server_text(R"([[],[],[],[],{"logging":{}}])");
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_TRUE(from_array->capabilities.logging.has_value());
}

TEST(DiscoveredOnServer, ReadFaults) {
  // Array lengths are checked both ways: four elements are reported as too few for the five
  // members, and a sixth is refused with the full count of 6 rather than ignored.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[]})", "missing field `capabilities`"},
      {R"({"resources":[],"resourceTemplates":[],"capabilities":{}})", "missing field `tools`"},
      {R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":null})",
       "invalid type: null, expected struct ServerCapabilities"},
      {R"({"tools":null,"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       "invalid type: null, expected a sequence"},
      {R"({"tools":[{"name":"a"}],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       "missing field `inputSchema`"},
      // A wrong type is reported before a missing member.
      {R"({"prompts":{}})", "invalid type: map, expected a sequence"},
      {R"([[],[],[],[]])", "invalid length 4, expected struct DiscoveredOnServer with 5 elements"},
      {R"([])", "invalid length 0, expected struct DiscoveredOnServer with 5 elements"},
      {R"([[],[],[],[],{},[]])", "invalid length 6, expected fewer elements in array"},
      {R"([[],{},[],[],{}])", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected struct DiscoveredOnServer"},
      {"true", "invalid type: boolean, expected struct DiscoveredOnServer"},
      {R"("x")", "invalid type: string, expected struct DiscoveredOnServer"},
  };
  for (const auto& c : cases) {
    auto value = deserialize_discovered_on_server_text(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

TEST(DiscoveredOnServer, TextFaultsCarryTheReadersWording) {
  const auto duplicate = deserialize_discovered_on_server_text(
      R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"tools":[],"capabilities":{}})");
  ASSERT_FALSE(duplicate);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // whatever the reader adds after the wording is left open.
  EXPECT_EQ(duplicate.error().rfind("duplicate field `tools`", 0), 0u) << duplicate.error();

  // The text ends inside the tools array, so the fault comes from the JSON syntax and has to carry
  // a position.
  const auto broken = deserialize_discovered_on_server_text(R"({"tools":[)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace qm::gateway
