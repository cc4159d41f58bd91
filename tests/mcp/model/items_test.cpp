/*
 * Checks the MCP item types (tools, resources, resource templates and prompts), which are
 * validated on reading yet keep the JSON they came from. An item is made by from_json, its
 * accessors and json() are compared with the input, and set_name must alter the name alone. Faults
 * are compared by their exact text, since both the wording and the choice of which fault comes
 * first are fixed here. Lists go through items_from_json and items_to_json, which apply the same
 * rules to each element.
 */
#include "mcp/model/items.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace qm::mcp {
namespace {

using qm::test::parse_json;

// Gives the fault as plain text so that different item types fit one table. An input that is read
// after all yields "(read)", which matches no expected error, so the row fails with a clear
// message instead of asking a good result for its error.
template <class T>
std::string read_error(std::string_view text) {
  auto item = T::from_json(parse_json(text));
  return item ? std::string("(read)") : item.error();
}

TEST(McpItems, KeepEveryMemberAsReceived) {
  // The members stand in key order here (`_meta` first, as '_' sorts before the lowercase
  // letters), because the compact text of a parsed object comes out sorted. Written in another
  // order, the comparison below would fail though nothing was lost.
  const std::string tool_text =
      R"({"_meta":{"k":1},"annotations":{"readOnlyHint":true},"description":"Echoes","execution":{"taskSupport":"optional"},)"
      R"("icons":[{"src":"https://x/i.png"}],"inputSchema":{"properties":{"m":{"type":"string"}},"type":"object"},)"
      R"("name":"echo","outputSchema":{"type":"object"},"title":null,"x-vendor":[1,2]})";
  auto tool = Tool::from_json(parse_json(tool_text));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(tool->name(), "echo");
  // Covers members without an accessor in this test too: the null `title` and the unknown
  // `x-vendor` must both survive.
  EXPECT_EQ(json::to_compact(tool->json()), tool_text);

  auto resource = Resource::from_json(parse_json(R"({"mimeType":"text/plain","name":"r","size":12,"uri":"file:///a"})"));
  ASSERT_TRUE(resource) << resource.error();
  EXPECT_EQ(resource->uri(), "file:///a");
  EXPECT_EQ(resource->name(), "r");

  auto templ = ResourceTemplate::from_json(parse_json(R"({"name":"t","uriTemplate":"file:///{path}"})"));
  ASSERT_TRUE(templ) << templ.error();
  EXPECT_EQ(templ->uri_template(), "file:///{path}");

  // A null `description` in an argument is accepted like an absent one, whereas a null `name` is a
  // fault, as the table in ReadFaults shows for tools.
  auto prompt = Prompt::from_json(
      parse_json(R"({"arguments":[{"name":"a","required":true},{"description":null,"name":"b"}],"name":"p"})"));
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(prompt->name(), "p");
}

TEST(McpItems, RenameChangesOnlyTheName) {
  // The unknown member `z` is there to show that a rename leaves alone what the type does not
  // know.
  auto templ = ResourceTemplate::from_json(parse_json(R"({"name":"t","uriTemplate":"u://{x}","z":0})")).value();
  templ.set_name("s1.t");
  EXPECT_EQ(json::to_compact(templ.json()), R"({"name":"s1.t","uriTemplate":"u://{x}","z":0})");
  auto tool = Tool::from_json(parse_json(R"({"inputSchema":{},"name":"a"})")).value();
  // Taken before the rename: a copy must not share its JSON with the original, or it would be
  // renamed to "b" as well.
  const auto copy = tool;
  tool.set_name("b");
  EXPECT_EQ(copy.name(), "a");
  // take_json() is called on an rvalue, so `tool` is given up here and must not be used
  // afterwards. Values are compared, not text, so the order of members in the literal does not
  // matter.
  EXPECT_EQ(std::move(tool).take_json(), parse_json(R"({"inputSchema":{},"name":"b"})"));
}

TEST(McpItems, ReadFaults) {
  struct Case {
    // A pointer to one instantiation of read_error, which lets a single table hold rows for all
    // four item types.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  } cases[] = {
      {read_error<Tool>, R"({"name":"a"})", "missing field `inputSchema`"},
      {read_error<Tool>, R"({"inputSchema":{}})", "missing field `name`"},
      {read_error<Tool>, R"({})", "missing field `name`"},  // required ones in declaration order
      {read_error<Tool>, R"({"name":7,"inputSchema":{}})", "invalid type: integer, expected a string"},
      {read_error<Tool>, R"({"name":null,"inputSchema":{}})", "invalid type: null, expected a string"},
      {read_error<Tool>, R"({"name":"a","inputSchema":[]})", "invalid type: sequence, expected a map"},
      {read_error<Tool>, R"({"name":"a","inputSchema":null})", "invalid type: null, expected a map"},
      // Members are checked in key order; a type fault comes before a missing member.
      {read_error<Tool>, R"({"title":1,"description":true})", "invalid type: boolean, expected a string"},
      {read_error<Tool>, R"({"icons":{}})", "invalid type: map, expected a sequence"},
      {read_error<Tool>, R"({"name":"a","inputSchema":{},"_meta":"m"})", "invalid type: string, expected a map"},
      {read_error<Tool>, R"({"name":"a","inputSchema":{},"outputSchema":1.5})",
       "invalid type: floating point, expected a map"},
      {read_error<Tool>, R"([])", "invalid type: sequence, expected struct Tool"},
      {read_error<Tool>, R"("echo")", "invalid type: string, expected struct Tool"},
      {read_error<Prompt>, R"({"name":"p","arguments":[{"required":"yes"}]})",
       "invalid type: string, expected a boolean"},
      {read_error<Prompt>, R"({"name":"p","arguments":[{"description":"d"}]})", "missing field `name`"},
      {read_error<Prompt>, R"({"name":"p","arguments":[3]})", "invalid type: integer, expected struct PromptArgument"},
      {read_error<Prompt>, R"({"arguments":{}})", "invalid type: map, expected a sequence"},
      {read_error<Resource>, R"({"name":"r"})", "missing field `uri`"},
      {read_error<Resource>, R"({"uri":"u"})", "missing field `name`"},
      {read_error<Resource>, R"({"uri":"u","name":"r","size":-1})",
       "invalid type: integer, expected a non-negative integer"},
      {read_error<Resource>, R"({"uri":"u","name":"r","size":"1"})",
       "invalid type: string, expected a non-negative integer"},
      {read_error<Resource>, R"({"uri":"u","name":"r","mimeType":false})", "invalid type: boolean, expected a string"},
      {read_error<ResourceTemplate>, R"({"name":"t"})", "missing field `uriTemplate`"},
      {read_error<ResourceTemplate>, R"({"uriTemplate":"u","name":"t","annotations":[]})",
       "invalid type: sequence, expected a map"},
      {read_error<ResourceTemplate>, R"(null)", "invalid type: null, expected struct ResourceTemplate"},
  };
  // Rows that combine faults pin the order of checks. With `title` 1 and `description` true,
  // `description` sorts first, so a boolean is reported, and the missing `name` and `inputSchema`
  // are not mentioned.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(McpItems, ListsReadInOrderAndStopAtTheFirstFault) {
  // "b" is given before "a" on purpose: sorting applies to the members within an object, never to
  // the elements of the list.
  auto tools = items_from_json<Tool>(parse_json(R"([{"name":"b","inputSchema":{}},{"name":"a","inputSchema":{}}])"));
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name(), "b");
  EXPECT_EQ(json::to_compact(items_to_json(*tools)),
            R"([{"inputSchema":{},"name":"b"},{"inputSchema":{},"name":"a"}])");

  // One bad element fails the whole list. The first prompt is fine, the second has a `title` but
  // no `name`, and the caller gets that element's error without any index.
  EXPECT_EQ(items_from_json<Prompt>(parse_json(R"([{"name":"a"},{"title":"x"}])")).error(), "missing field `name`");
  EXPECT_EQ(items_from_json<Resource>(parse_json(R"({})")).error(), "invalid type: map, expected a sequence");
  // Null is not taken for an empty list.
  EXPECT_EQ(items_from_json<Resource>(parse_json(R"(null)")).error(), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace qm::mcp
