/*
 * Compares log_notification's output byte for byte with literal JSON, so a change in key order,
 * spacing or escaping fails.
 */
#include "connector/log_message.hpp"

#include <gtest/gtest.h>

namespace qm::connector {
namespace {

TEST(ConnectorLogMessage, NotificationBytes) {
  struct Case {
    std::string client_id, level, message, expected;
  };
  const std::vector<Case> cases = {
      {"default_client_id", "info", "Connector starting...",
       R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":"default_client_id","level":"info","message":"Connector starting..."}})"},
      {"", "debug", "",
       R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":"","level":"debug","message":""}})"},
      {"a\"b\\c", "error", "l1\nl2\tx\x1f/\xc3\xa9\x7f",
       "{\"jsonrpc\":\"2.0\",\"method\":\"log/message\",\"params\":{\"clientId\":\"a\\\"b\\\\c\",\"level\":\"error\","
       "\"message\":\"l1\\nl2\\tx\\u001f/\xc3\xa9\x7f\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_notification(c.client_id, c.level, c.message), c.expected);
}

}  // namespace
}  // namespace qm::connector
