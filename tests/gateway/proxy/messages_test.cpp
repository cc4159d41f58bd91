/*
 * Checks how proxy outcomes become JSON-RPC text: results serialized by kind, upstream errors
 * turned into replies, and error responses built directly. The first two paths yield an Outcome,
 * which one helper flattens to a string so that a reply, silence and a failure can all be compared
 * the same way. Log capture runs alongside where a failure must also leave a record. Expected
 * texts have their members in alphabetical order, whatever order the input had.
 */
#include "gateway/proxy/messages.hpp"

#include "core/log_capture.hpp"
#include "proxy_test_support.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

// Folds the three states of an Outcome into one string: an error becomes "failure: " plus its
// display text, a reply its compact JSON, and success without a reply the empty string.
std::string reply_text(const Outcome& outcome) {
  if (!outcome) return "failure: " + gateway_error_display(outcome.error());
  return *outcome ? test::compact(**outcome) : "";
}

TEST(ProxyResponse, EachResultKindKeepsOnlyTheMembersOfItsType) {
  struct Case {
    ResultKind kind;
    const char* result;
    const char* reply;
  };
  // Filtering applies to the top level of the result only. In the first case "notInTheModel" and
  // the null "structuredContent" vanish, while the unknown "x" inside a content item stays.
  // ResultKind::Object has no member list, so "anything" passes whole.
  const Case cases[] = {
      {ResultKind::CallTool,
       R"({"content":[{"type":"text","text":"t","x":1}],"isError":true,"structuredContent":null,"notInTheModel":1,"_meta":{"a":1}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"a":1},"content":[{"text":"t","type":"text","x":1}],"isError":true}})"},
      {ResultKind::CallTool, R"({"content":[],"structuredContent":{"t":2},"resultType":"complete"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[],"resultType":"complete","structuredContent":{"t":2}}})"},
      {ResultKind::GetPrompt, R"({"messages":[],"description":"d","arguments":{}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"description":"d","messages":[]}})"},
      {ResultKind::ReadResource, R"({"contents":[{"uri":"u://x","text":"t"}],"ttlMs":5,"cacheScope":"private","next":1})",
       R"({"id":1,"jsonrpc":"2.0","result":{"cacheScope":"private","contents":[{"text":"t","uri":"u://x"}],"ttlMs":5}})"},
      {ResultKind::Object, R"({"anything":[1,{"b":2,"a":1}]})",
       R"({"id":1,"jsonrpc":"2.0","result":{"anything":[1,{"a":1,"b":2}]}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_text(serialize_proxy_response(RequestId{1}, c.kind, test::parse(c.result))), c.reply) << c.result;
}

TEST(ProxyResponse, NoIdMeansNoReplyAndAResultThatIsNoObjectFails) {
  log::ScopedCapture capture;
  // The array is as invalid here as in the call below, yet nothing fails or is logged: a missing
  // id settles the outcome before the result's shape matters.
  EXPECT_EQ(reply_text(serialize_proxy_response(std::nullopt, ResultKind::CallTool, test::parse("[1]"))), "");
  EXPECT_TRUE(capture->records().empty());

  EXPECT_EQ(reply_text(serialize_proxy_response(RequestId{"r"}, ResultKind::CallTool, test::parse("[1]"))),
            "failure: Server error: Failed to serialize message: invalid type: sequence, expected a map");
  auto records = capture->for_target("system:proxy");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "Failed to serialize message: invalid type: sequence, expected a map");
}

TEST(ProxyErrorReply, McpErrorsReachTheClientOthersBecomeInternalErrors) {
  log::ScopedCapture capture;
  auto upstream = mcp::ServiceError::mcp(mcp::ErrorData{-32042, "scripted failure", test::parse(R"({"why":"asked"})")});
  EXPECT_EQ(reply_text(forward_error_reply(upstream, RequestId{7})),
            R"({"error":{"code":-32042,"data":{"why":"asked"},"message":"scripted failure"},"id":7,"jsonrpc":"2.0"})");
  // Empty error data leaves the "data" member out of the reply instead of writing it as null.
  EXPECT_EQ(reply_text(forward_error_reply(mcp::ServiceError::mcp(mcp::ErrorData{-32603, "Client is not connected", {}}),
                                           RequestId{"s"})),
            R"({"error":{"code":-32603,"message":"Client is not connected"},"id":"s","jsonrpc":"2.0"})");
  EXPECT_EQ(reply_text(forward_error_reply(mcp::ServiceError::transport_closed(), RequestId{8})),
            "failure: Server error: Failed to forward message");
  EXPECT_EQ(reply_text(forward_error_reply(upstream, std::nullopt)), "");
  EXPECT_EQ(reply_text(forward_error_reply(mcp::ServiceError::transport_closed(), std::nullopt)), "");

  // Each of the five calls above logs once, also the two that have no id and so return nothing.
  // Index 2 is the closed transport with id 8.
  const auto messages = capture->messages("system:proxy/request");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "Failed to forward message: " + upstream.to_string());
  EXPECT_EQ(messages[2], "Failed to forward message: Transport closed");
}

TEST(ProxyErrorReply, ErrorResponsesWithoutAnIdCarryNull) {
  // Unlike the replies above, a missing id does not silence this one: the response is still built,
  // with "id" written as null.
  EXPECT_EQ(test::compact(serialize_error_response(mcp::ErrorData{-32600, "Invalid request id: x", {}}, std::nullopt)),
            R"({"error":{"code":-32600,"message":"Invalid request id: x"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace qm::gateway
