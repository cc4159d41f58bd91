/*
 * Checks how ServerCapabilities is read from JSON and given back, both as text and as a JSON
 * value. Each good input is parsed, read with from_json, written through a json::Writer and
 * compared with exact text, then turned into a value and read again. Bad inputs go through the
 * same from_json, and only the error text is compared. The cases share no state, so a row can be
 * added to either table on its own.
 */
#include "mcp/model/capabilities.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace qm::mcp {
namespace {

using qm::test::parse_json;

// The writer appends to `out`, so the string has to outlive it and is complete only after write()
// returns.
std::string written(const ServerCapabilities& caps) {
  std::string out;
  json::Writer writer(out);
  caps.write(writer);
  return out;
}

TEST(ServerCapabilities, WrittenInDeclarationOrderUndeclaredLeftOut) {
  struct Case {
    const char* input;
    const char* written;
  } cases[] = {
      {"{}", "{}"},
      {R"({"tools":{}})", R"({"tools":{}})"},
      {R"({"resources":{"subscribe":true}})", R"({"resources":{"subscribe":true}})"},
      {R"({"resources":{"listChanged":false,"subscribe":true}})",
       R"({"resources":{"subscribe":true,"listChanged":false}})"},
      {R"({"tools":{"listChanged":true},"prompts":{"listChanged":null},"logging":{},"completions":{},)"
       R"("extensions":{"io.x/y":{"v":1}},"experimental":{"b":{},"a":{"z":[1]}}})",
       R"({"experimental":{"a":{"z":[1]},"b":{}},"extensions":{"io.x/y":{"v":1}},"logging":{},"completions":{},)"
       R"("prompts":{},"tools":{"listChanged":true}})"},
      // null reads as undeclared; unknown members are ignored.
      {R"({"tools":null,"logging":null,"sampling":{},"resources":{"subscribe":null,"other":1}})",
       R"({"resources":{}})"},
  };
  for (const auto& c : cases) {
    auto caps = ServerCapabilities::from_json(parse_json(c.input));
    ASSERT_TRUE(caps) << c.input << ": " << caps.error();
    // A plain text comparison, so member order counts: `listChanged` given before `subscribe` must
    // come out after it. An explicit false stays in the text, while a null member is left out.
    EXPECT_EQ(written(*caps), c.written) << c.input;
    // The value form holds the same members and reads back to the same capabilities.
    EXPECT_EQ(json::to_compact(caps->to_json()), json::to_compact(parse_json(c.written))) << c.input;
    // Guards against a member that one direction handles and the other forgets.
    EXPECT_EQ(ServerCapabilities::from_json(caps->to_json()).value(), *caps) << c.input;
  }
}

// A wrong type at the top or in a struct-like member names the struct, while free-form members
// such as `logging` only ask for a map. In the last row both members are wrong: `completions`
// sorts before `tools`, so the text speaks of a map and not of ToolsCapability.
TEST(ServerCapabilities, ReadFaults) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct ServerCapabilities"},
      {"null", "invalid type: null, expected struct ServerCapabilities"},
      {R"({"tools":true})", "invalid type: boolean, expected struct ToolsCapability"},
      {R"({"tools":{"listChanged":"yes"}})", "invalid type: string, expected a boolean"},
      {R"({"resources":{"subscribe":1}})", "invalid type: integer, expected a boolean"},
      {R"({"prompts":[]})", "invalid type: sequence, expected struct PromptsCapability"},
      {R"({"logging":"on"})", "invalid type: string, expected a map"},
      {R"({"experimental":{"x":true}})", "invalid type: boolean, expected a map"},
      // The member that sorts first is reported.
      {R"({"tools":1,"completions":2})", "invalid type: integer, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerCapabilities::from_json(parse_json(c.input)).error(), c.error) << c.input;
}

}  // namespace
}  // namespace qm::mcp
