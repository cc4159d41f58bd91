// The discover_resources command through the command layer: its argument
// rules, and the envelope around the discovery's result or failure.
#include "desktop/commands/command_fixture.hpp"

#include "mcp/mcp_support.hpp"

namespace qm::desktop {
namespace {

// The form is unreadable without a `discovered` member, so request() always adds this one. It
// holds nothing discovered, which the discovery itself accepts: the tests below still get as far
// as connecting to a server.
constexpr std::string_view kEmptyDiscovered =
    R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";

std::string request(std::string_view form_members) {
  // The doubled braces are fmt's escape for single ones. `form_members` goes in verbatim, so it
  // must be finished JSON members without a trailing comma: `"name":"ab"` gives
  // `{"request":{"form":{"name":"ab","discovered":{...}}}}`.
  return fmt::format(R"({{"request":{{"form":{{{},"discovered":{}}}}}}})", form_members, kEmptyDiscovered);
}

class DiscoverResourcesCommand : public test::CommandTest {
 protected:
  // Hides the fixture's call and swaps its parameters, so that the command name can be left out
  // where it is the usual one.
  Expected<std::string, std::string> call(std::string_view args, std::string name = "discover_resources") {
    return test::CommandTest::call(std::move(name), args);
  }
};

TEST_F(DiscoverResourcesCommand, UnreadableArgumentsRejectTheCall) {
  // Written out in full because request() cannot leave `discovered` out.
  const std::string form_without_discovered = R"({"request":{"form":{"name":"ab","transport":"stdio"}}})";
  struct Case {
    std::string args;
    std::string rejection;
  } cases[] = {
      {"{}", "invalid args `request` for command `discover_resources`: command discover_resources missing required key request"},
      {"[1]", "invalid args `request` for command `discover_resources`: command discover_resources missing required key request"},
      {R"({"request":{}})", "invalid args `request` for command `discover_resources`: missing field `form`"},
      {R"({"request":[]})", "invalid args `request` for command `discover_resources`: invalid length 0, expected struct DiscoverResourcesRequest with 1 element"},
      {form_without_discovered, "invalid args `request` for command `discover_resources`: missing field `discovered`"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.args);
    // The streamed `*answer` is evaluated only when the assertion fails, which is when there is a
    // value to read. It must be an ASSERT, since the next line reads the error.
    ASSERT_FALSE(answer) << c.args << ": " << *answer;
    EXPECT_EQ(answer.error(), c.rejection) << c.args;
  }
  // An unknown command is turned down by its name, with no mention of its arguments.
  EXPECT_EQ(call("{}", "no_such_command").error(), "Command no_such_command not found");
}

TEST_F(DiscoverResourcesCommand, AnswersWithTheEnvelope) {
  // The request as an array of its one member reads too; the form fails its checks.
  EXPECT_EQ(call(fmt::format(R"({{"request":[{{"name":"a","transport":"stdio","command":"x","discovered":{}}}],"other":1}})",
                             kEmptyDiscovered))
                .value(),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR",)"
            R"("validation":{"name":"length is lower than 2"}}})");

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/mcp";
  // The call itself succeeds: a failed discovery is an answer with an error envelope, not a
  // rejected call.
  auto refused = json::parse(call(request(R"("name":"closed","transport":"http","url":")" + closed + "\"")).value());
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_FALSE(refused->contains("data"));
  EXPECT_EQ((*refused)["error"]["code"], "CONNECTION_ERROR");
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message is the transport's own text and is left open.
  EXPECT_EQ((*refused)["error"]["message"].get<std::string>().rfind(
                "Failed to connect to server: Connection error: Failed to connect over Streamable HTTP: ", 0),
            0u);

  // The command is spliced in unescaped, so it must not contain quotes or backslashes.
  const auto everything = call(request(R"("name":"everything","transport":"stdio","command":")" +
                                       test::server_everything_stdio_command() + "\""));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->rfind(R"({"success":true,"data":{"discovered":{"tools":[)", 0), 0u) << *everything;
  auto parsed = json::parse(*everything).value();
  EXPECT_EQ(parsed.size(), 2u);  // no "error" member
  EXPECT_FALSE(parsed["data"]["discovered"]["tools"].empty());
  EXPECT_TRUE(parsed["data"]["discovered"]["capabilities"].contains("tools"));
}

}  // namespace
}  // namespace qm::desktop
