// The findings of a save's checks as a list: their order and the findings
// that a validation map folds into one key.
#include "gateway/methods/servers.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

ServerFormData stdio_form(EnvMap env) {
  ServerFormData form;
  form.name = "ab";
  form.transport = "stdio";
  form.env = std::move(env);
  return form;  // no command and nothing discovered
}

std::vector<ValidationDetail> findings_of(const ServerFormData& form) {
  auto error = check_server_save_form(form);
  if (!error) return {};
  EXPECT_EQ(error->kind(), GatewayError::Kind::Validation);
  return *error->details();
}

TEST(ServerSaveChecks, FindingsComeInCheckOrder) {
  const auto caps = "Environment variable names must be in all caps";
  const auto no_capability = ValidationDetail::for_form(
      "At least one capability (tool, prompt, resource, template) must be discovered before saving.");
  // For one entry: blank name, then caps, then blank value; the command
  // first and the capability last.
  EXPECT_EQ(findings_of(stdio_form({{" ", ""}, {"OK", "v"}, {"a1", "x"}})),
            (std::vector<ValidationDetail>{
                ValidationDetail::for_field("command", "Command is required for stdio transport"),
                ValidationDetail::for_field("env. ", "Environment variable names cannot be empty"),
                ValidationDetail::for_field("env. ", caps),
                ValidationDetail::for_field("env. ", "Environment variable values cannot be empty"),
                ValidationDetail::for_field("env.a1", caps),
                no_capability,
            }));
  // An empty name passes the caps test; it is only blank.
  EXPECT_EQ(findings_of(stdio_form({{"", "v"}}))[1],
            ValidationDetail::for_field("env.", "Environment variable names cannot be empty"));
  EXPECT_EQ(findings_of(stdio_form({{"", "v"}})).size(), 3u);

  // The earlier stages end the checking with their own findings only.
  auto form = stdio_form({{"bad name", ""}});
  form.transport = "Stdio";
  EXPECT_EQ(findings_of(form), (std::vector<ValidationDetail>{
                                   ValidationDetail::for_field("transport", "Invalid transport type specified")}));
  form.name = "a";
  EXPECT_EQ(findings_of(form),
            (std::vector<ValidationDetail>{ValidationDetail::for_field("name", "length is lower than 2")}));
}

}  // namespace
}  // namespace qm::gateway
