// get_server_templates and get_server_template_by_key through the command
// table on a real database.
#include "desktop/commands/command_fixture.hpp"

#include "core/log_capture.hpp"

namespace qm::desktop {
namespace {

using test::CommandTest;

constexpr std::string_view kSequentialThinking =
    R"({"key":"stdio-sequential-thinking","name":"Sequential Thinking",)"
    R"("description":"Example server demonstrating sequential task execution.","transport":"stdio",)"
    R"("command":"npx -y @modelcontextprotocol/server-sequential-thinking","env":"{}","url":null})";

using ServerTemplateCommands = CommandTest;

TEST_F(ServerTemplateCommands, ListsByNameInByteOrder) {
  // Upper-case initials before lower-case ones; a template with nothing optional.
  sql("INSERT INTO server_templates (key, name, description, transport, command, env, url) VALUES "
      "('k-lower', 'alpha', 'lower', 'http', NULL, NULL, 'http://127.0.0.1/mcp'), "
      "('k-bare', 'Bare', 'no options', 'stdio', NULL, NULL, NULL)");
  auto listed = data("get_server_templates", R"({"ignored":true})")["templates"];
  std::vector<std::string> names;
  for (const auto& t : listed) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Bare", "Sequential Thinking", "Slack Integration", "alpha"}));

  const std::string text = answer("get_server_templates", "{}");
  EXPECT_EQ(text.rfind(R"({"success":true,"data":{"templates":[{"key":"k-bare","name":"Bare",)"
                       R"("description":"no options","transport":"stdio","command":null,"env":null,"url":null},)" +
                           std::string(kSequentialThinking) + ",",
                       0),
            0u)
      << text;

  sql("DELETE FROM server_templates");
  EXPECT_EQ(answer("get_server_templates", "{}"), R"({"success":true,"data":{"templates":[]}})");
}

TEST_F(ServerTemplateCommands, FindsOneTemplateByItsExactKey) {
  EXPECT_EQ(answer("get_server_template_by_key", R"({"key":"stdio-sequential-thinking","other":1})"),
            R"({"success":true,"data":)" + std::string(kSequentialThinking) + "}");
  // The env stays text, however it is stored.
  EXPECT_EQ(data("get_server_template_by_key", R"({"key":"stdio-slack"})")["env"],
            R"({"SLACK_BOT_TOKEN":"xoxb-your-bot-token","SLACK_TEAM_ID":"T01234567"})");
  for (const std::string key : {"", "STDIO-SLACK", "stdio-slack "}) {
    EXPECT_EQ(answer("get_server_template_by_key", json::to_compact(json::Value{{"key", key}})),
              R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Template with ID ')" + key + R"(' not found"}})");
  }
}

TEST_F(ServerTemplateCommands, FailuresAnswerOrReject) {
  log::ScopedCapture capture;
  for (const std::string args : {"{}", R"({"key":1})", R"({"key":null})"}) {
    auto reply = call("get_server_template_by_key", args);
    ASSERT_FALSE(reply) << args;
    EXPECT_EQ(reply.error().rfind("invalid args `key` for command `get_server_template_by_key`: ", 0), 0u) << reply.error();
  }
  EXPECT_TRUE(capture->for_target("system:command:error_map").empty());

  sql("DROP TABLE server_templates");
  auto listed = parsed_answer("get_server_templates", "{}");
  EXPECT_EQ(listed["error"]["code"], "DB_QUERY_ERROR");
  EXPECT_EQ(listed["error"]["message"].get<std::string>().rfind("Failed to fetch server templates: ", 0), 0u);
  auto one = parsed_answer("get_server_template_by_key", R"({"key":"k"})");
  EXPECT_EQ(one["error"]["message"].get<std::string>().rfind("Failed to fetch server template with key k: ", 0), 0u)
      << one.dump();
  EXPECT_EQ(capture->for_target("system:command:error_map").size(), 2u);
  EXPECT_EQ(capture->records().size(), 2u);
}

}  // namespace
}  // namespace qm::desktop
