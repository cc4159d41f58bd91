/*
 * Pins the exact text that the MCP error types render, and the way a transport error keeps its
 * cause. The tests build errors through factory functions and constructors, with no connection or
 * runtime, and compare to_string() with literals, so a changed word or separator fails here.
 * Higher-level errors embed the text of the lower ones, so a change to ErrorData's rendering shows
 * up in the service and the initialize tests alike.
 */
#include "mcp/error.hpp"

#include "core/json/reader.hpp"

#include <gtest/gtest.h>

namespace qm::mcp {
namespace {

TEST(McpErrors, ServiceErrorTexts) {
  // Error data follows the message as compact JSON in parentheses, with no space before it. A
  // string payload keeps its JSON quotes, so code 1, message m and data "text" give 1: m("text"),
  // while std::nullopt leaves the parentheses out.
  const struct {
    ServiceError error;
    std::string text;
  } cases[] = {
      {ServiceError::mcp(ErrorData{-32601, "Method not found", std::nullopt}), "Mcp error: -32601: Method not found"},
      {ServiceError::mcp(ErrorData{-32002, "Resource not found", *json::parse(R"({"uri":"a://b"})")}),
       R"(Mcp error: -32002: Resource not found({"uri":"a://b"}))"},
      {ServiceError::mcp(ErrorData{1, "m", json::Value("text")}), R"(Mcp error: 1: m("text"))"},
      {ServiceError::transport_send(TransportError(TransportError::Kind::Io, "Broken pipe")),
       "Transport send error: Broken pipe"},
      {ServiceError::transport_closed(), "Transport closed"},
      {ServiceError::unexpected_response(), "Unexpected response type"},
      {ServiceError::cancelled(std::nullopt), "task cancelled for reason <unknown>"},
      {ServiceError::cancelled(std::string("shutdown")), "task cancelled for reason shutdown"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(McpErrors, TransportChainsNameEveryCause) {
  const auto auth = TransportError::auth_required(std::string("Bearer realm=\"x\""));
  // The wrapper reports the new kind, Closed, while the original kind and its challenge stay
  // reachable through source().
  const auto wrapped = auth.wrap(TransportError::Kind::Closed, "outer");
  EXPECT_EQ(wrapped.kind(), TransportError::Kind::Closed);
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(wrapped.source()->kind(), TransportError::Kind::AuthRequired);
  EXPECT_EQ(wrapped.source()->www_authenticate(), "Bearer realm=\"x\"");
  EXPECT_EQ(wrapped.to_string(), "outer: " + auth.message());
  // The factory was given just the challenge; the 401 comes from the kind of error.
  EXPECT_EQ(auth.status(), 401);
}

TEST(McpErrors, InitializeErrorsSayWhatFailed) {
  const TransportError cause(TransportError::Kind::Io, "Broken pipe");
  // The transport's name goes in parentheses, and the Step value selects the words after "while".
  EXPECT_EQ(InitializeError::transport_send(InitializeError::Step::SendInitialize, "child process", cause).to_string(),
            "Transport send error (child process) while sending the initialize request: Broken pipe");
  EXPECT_EQ(InitializeError::connection_closed("child process",
                                               TransportError(TransportError::Kind::Closed,
                                                              "the child process exited with status 3"))
                .to_string(),
            "Connection closed (child process) while waiting for the initialize result: the child process exited "
            "with status 3");
  EXPECT_EQ(InitializeError::server(ErrorData{-32602, "Unsupported protocol version", std::nullopt}).to_string(),
            "The server refused to initialize: Mcp error: -32602: Unsupported protocol version");
  EXPECT_EQ(InitializeError::timeout(std::chrono::seconds(30)).to_string(), "No initialize result within 30 s");
}

}  // namespace
}  // namespace qm::mcp
