/*
 * Covers the way a server form travels from JSON to a validated record: reading it alone, reading
 * it inside save and discover requests, then applying the length rules. The readers accept an
 * object or an array in member order and stop at the first fault, so each bad input has exactly
 * one message. Validation runs on a form already read and may report several findings together.
 * One test also compares reading from a copied value with reading from a moved one.
 */
#include "gateway/model/server_form.hpp"

#include "core/json/reader.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

// An empty discovery that still reads: the lists may be empty but not left out, since {} alone
// fails with a missing `tools`.
constexpr const char* kDiscovered =
    R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";

using qm::test::parse_json;

// A form object with the given members after name, transport and discovered.
std::string form_text(const std::string& members = "") {
  // The members go straight after the discovery, so a non-empty argument has to start with its own
  // comma.
  return std::string(R"({"name":"Files","transport":"stdio","discovered":)") + kDiscovered + members + "}";
}

TEST(ServerFormData, ReadsMembersAsGiven) {
  // The trailing id is no member of the form and is ignored, even with a number as its value. An
  // empty env value and the spaces around the description are kept as they came.
  auto read = deserialize_server_form_data(parse_json(
      form_text(R"(,"command":"npx s","env":{"A":"1","B":""},"url":null,"description":" d ","templateKey":"k","id":5)")));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "Files");
  EXPECT_EQ(read->transport, "stdio");
  EXPECT_EQ(read->command, "npx s");
  EXPECT_EQ(read->env, (EnvMap{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(read->url, std::nullopt);
  EXPECT_EQ(read->description, " d ");
  EXPECT_EQ(read->template_key, "k");

  // null reads exactly as an absent member.
  EXPECT_EQ(deserialize_server_form_data(parse_json(form_text(R"(,"command":null,"env":null)"))).value(),
            deserialize_server_form_data(parse_json(form_text())).value());

  // By position, command is third, env fourth and url fifth, with the discovery last; nulls hold
  // the places of absent members, so the url cannot slide into another slot.
  auto array = deserialize_server_form_data(
      parse_json(std::string(R"(["n","http",null,null,"https://x/mcp",null,null,)") + kDiscovered + "]"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->url, "https://x/mcp");
  EXPECT_EQ(array->command, std::nullopt);
}

TEST(ServerFormData, ReadFaults) {
  const std::string d = kDiscovered;
  // The rows also fix which fault wins. Among missing members, name comes before transport. A
  // fault inside a member comes before a missing one: {"discovered":{}} complains about `tools`,
  // not `name`. Array elements are read in turn, so ["n",1] fails on the type of its second
  // element although it is also too short.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"n","transport":"stdio"})", "missing field `discovered`"},
      {R"({"name":"n","transport":"stdio","discovered":null})",
       "invalid type: null, expected struct DiscoveredOnServer"},
      {R"({"name":"n","discovered":)" + d + "}", "missing field `transport`"},
      {"{}", "missing field `name`"},
      {R"({"transport":"t"})", "missing field `name`"},
      {R"({"name":null,"transport":"t","discovered":)" + d + "}", "invalid type: null, expected a string"},
      {form_text(R"(,"env":{"A":1})"), "invalid type: integer, expected a string"},
      {form_text(R"(,"env":["A"])"), "invalid type: sequence, expected a map"},
      {form_text(R"(,"url":false)"), "invalid type: boolean, expected a string"},
      // The wrongly typed member whose key sorts first is named, before any missing member.
      {R"({"url":1,"command":[]})", "invalid type: sequence, expected a string"},
      {R"({"templateKey":{},"env":"x"})", "invalid type: string, expected a map"},
      {R"({"discovered":{}})", "missing field `tools`"},
      {R"(["n","t",null,null,null,null,null])", "invalid length 7, expected struct ServerFormData with 8 elements"},
      {R"(["n",1])", "invalid type: integer, expected a string"},
      {R"(["n","t",null,null,null,null,null,)" + d + ",null]", "invalid length 9, expected fewer elements in array"},
      {"\"form\"", "invalid type: string, expected struct ServerFormData"},
      {"null", "invalid type: null, expected struct ServerFormData"},
      {"12", "invalid type: integer, expected struct ServerFormData"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_server_form_data(parse_json(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(ServerFormRequests, ReadForms) {
  auto save = deserialize_save_server_request(parse_json(R"({"id":"s1","form":)" + form_text() + R"(,"other":1})"));
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->id, "s1");
  EXPECT_EQ(save->form.name, "Files");
  // An id that is null reads as no id, in the object form here and in the array form below.
  EXPECT_EQ(deserialize_save_server_request(parse_json(R"({"id":null,"form":)" + form_text() + "}")).value().id, std::nullopt);
  EXPECT_EQ(deserialize_save_server_request(parse_json("[null," + form_text() + "]")).value().form.transport, "stdio");
  EXPECT_TRUE(deserialize_discover_resources_request(parse_json("[" + form_text() + "]")));

  constexpr auto save_error = [](const json::Value& v) { return deserialize_save_server_request(v).error(); };
  constexpr auto discover_error = [](const json::Value& v) {
    return deserialize_discover_resources_request(v).error();
  };
  // A fault inside the nested form comes out with the form reader's own words and no path in
  // front, so {"form":{"name":"n"}} just says that `transport` is missing.
  struct Case {
    std::string (*read)(const json::Value&);
    std::string text;
    std::string error;
  } cases[] = {
      {save_error, R"({"id":"s1"})", "missing field `form`"},
      {save_error, R"({"id":3,"form":)" + form_text() + "}", "invalid type: integer, expected a string"},
      {save_error, R"({"form":{"name":"n"}})", "missing field `transport`"},
      {save_error, "[null]", "invalid length 1, expected struct SaveServerRequest with 2 elements"},
      {save_error, "[null," + form_text() + ",1]", "invalid length 3, expected fewer elements in array"},
      {save_error, "true", "invalid type: boolean, expected struct SaveServerRequest"},
      {discover_error, "{}", "missing field `form`"},
      {discover_error, "[]", "invalid length 0, expected struct DiscoverResourcesRequest with 1 element"},
      {discover_error, "[" + form_text() + ",1]", "invalid length 2, expected fewer elements in array"},
      {discover_error, "\"x\"", "invalid type: string, expected struct DiscoverResourcesRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parse_json(c.text)), c.error) << c.text;
}

// The readers take the discovery's items out of a value handed over with
// std::move; a value passed as it is stays the caller's, untouched. Either
// way the records are the same, in the object form and the array form.
TEST(ServerFormRequests, ATakenValueReadsAsACopiedOne) {
  // Every list has an item, unlike kDiscovered, so that a move has something to take and a lost
  // item would show.
  const std::string discovered =
      R"({"tools":[{"name":"read","description":"Reads","inputSchema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}],)"
      R"("prompts":[{"name":"sum","arguments":[{"name":"text","required":true}]}],)"
      R"("resources":[{"uri":"file:///a.txt","name":"a","mimeType":"text/plain"}],)"
      R"("resourceTemplates":[{"uriTemplate":"file:///{p}","name":"any"}],)"
      R"("capabilities":{"tools":{"listChanged":true},"resources":{}}})";
  const std::string form = R"({"name":"Files","transport":"stdio","command":"npx s","env":{"A":"1"},"discovered":)" +
                           discovered + "}";
  for (const std::string& text : {R"({"id":"s1","form":)" + form + "}",
                                  R"(["s1",["Files","stdio","npx s",{"A":"1"},null,null,null,)" + discovered + "]]"}) {
    // Not const, because std::move on a const value would still select the copying read and the
    // second half would test nothing new.
    json::Value given = parse_json(text);
    // A separate copy, to prove that the read from an lvalue left its argument as it was.
    const json::Value before = given;
    auto copied = deserialize_save_server_request(given);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(given, before) << text;
    // This has to be the last use of given, since its items may be gone afterwards; the later
    // checks compare with copied or parse the text anew.
    auto taken = deserialize_save_server_request(std::move(given));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->id, copied->id);
    EXPECT_EQ(taken->form, copied->form) << text;
    ASSERT_EQ(taken->form.discovered.tools.size(), 1u) << text;
    // Compares the tool's complete JSON, so the nested input schema has to come through the move
    // intact, not just the name.
    EXPECT_EQ(taken->form.discovered.tools[0].json(), parse_json(discovered)["tools"][0]) << text;
    EXPECT_EQ(taken->form.discovered.prompts.size(), 1u);
    EXPECT_EQ(taken->form.discovered.resource_templates.size(), 1u);
  }
}

TEST(ServerFormData, DeclaredRulesCountUtf8Bytes) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string cyrillic = "\xd0\x96";       // 2 bytes
  const std::string ideograph = "\xe6\x97\xa5";  // 3 bytes
  // The limits count bytes: 17 ideographs are 51 bytes and too long, 25 Cyrillic letters are
  // exactly 50 and fit, and one Cyrillic letter reaches the minimum of 2. Transport only has to be
  // non-empty at this stage, so "any transport" passes. With both members empty, both findings are
  // reported, name first.
  struct Case {
    std::string name;
    std::string transport;
    std::vector<ValidationDetail> details;
  } cases[] = {
      {"ab", "stdio", {}},
      {repeat("a", 50), "x", {}},
      {cyrillic, "http", {}},
      {"  ", "stdio", {}},  // nothing is trimmed
      {"a", "stdio", {ValidationDetail::for_field("name", "length is lower than 2")}},
      {repeat("a", 51), "stdio", {ValidationDetail::for_field("name", "length is greater than 50")}},
      {repeat(ideograph, 17), "stdio", {ValidationDetail::for_field("name", "length is greater than 50")}},
      {repeat(cyrillic, 25), "any transport", {}},
      {"",
       "",
       {ValidationDetail::for_field("name", "length is lower than 2"),
        ValidationDetail::for_field("transport", "length is lower than 1")}},
  };
  for (const auto& c : cases) {
    // Command, url and discovery stay at their defaults, which these rules do not object to; only
    // the two lengths are judged.
    ServerFormData data{.name = c.name, .transport = c.transport};
    // The result works the other way round from a reader's: it holds something when there are
    // findings and is empty when the form passes.
    auto report = validate_server_form_data(data);
    if (c.details.empty()) {
      EXPECT_FALSE(report) << c.name;
      continue;
    }
    ASSERT_TRUE(report) << c.name;
    // The report is moved into an error to get at its details, and these are compared as a vector,
    // so their order counts.
    EXPECT_EQ(*validation_error_from_report(std::move(*report)).details(), c.details) << c.name;
  }
}

TEST(ServerFormData, BlankTest) {
  // The first text has no ASCII space in it and is still blank, so the test knows whitespace
  // beyond ASCII. Empty text is blank as well, while a single letter among spaces is enough to
  // make it not so.
  EXPECT_TRUE(is_blank("\xe3\x80\x80\xe3\x80\x80"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" a "));
}

}  // namespace
}  // namespace qm::gateway
