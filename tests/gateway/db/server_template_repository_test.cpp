#include "db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ServerTemplateRepository : public StorageTest {};

TEST_F(ServerTemplateRepository, SeededTemplatesByNameAndByKey) {
  const ServerTemplate thinking{"stdio-sequential-thinking", "Sequential Thinking",
                                "Example server demonstrating sequential task execution.", "stdio",
                                "npx -y @modelcontextprotocol/server-sequential-thinking", "{}", std::nullopt};
  const ServerTemplate slack{"stdio-slack", "Slack Integration", "Connect to Slack channels and interact with messages.",
                             "stdio", "npx -y @modelcontextprotocol/server-slack",
                             R"({"SLACK_BOT_TOKEN":"xoxb-your-bot-token","SLACK_TEAM_ID":"T01234567"})", std::nullopt};
  EXPECT_THAT(run(db->list_server_templates()).value(), ElementsAre(thinking, slack));
  EXPECT_EQ(run(db->get_server_template("stdio-slack")).value(), slack);
  for (const char* key : {"STDIO-SLACK", ""}) {
    EXPECT_EQ(run(db->get_server_template(key)).error(), GatewayError::db_not_found("Template", key));
  }
}

TEST_F(ServerTemplateRepository, OrderIsByteOrderOfNamesAndEnvIsNotParsed) {
  exec(*raw, "DELETE FROM server_templates");
  EXPECT_THAT(run(db->list_server_templates()).value(), IsEmpty());
  exec(*raw, "INSERT INTO server_templates (key, name, description, transport, env, url) VALUES"
             " ('lower', 'alpha', 'd', 'http', 'not json', 'http://x'), ('upper', 'Beta', 'd', 'stdio', NULL, NULL)");
  auto listed = run(db->list_server_templates()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, "upper");  // "B" sorts before "a"
  EXPECT_EQ(listed[1].env, "not json");
  EXPECT_FALSE(listed[0].command);
}

}  // namespace
}  // namespace qm::gateway::test
