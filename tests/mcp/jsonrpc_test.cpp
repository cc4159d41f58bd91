/*
 * Checks the JSON-RPC codec in both directions without a transport. decode_message takes a parsed
 * value and yields a Request, Notification or Response, chosen by the members present: a method
 * with an id is a request, a method alone is a notification, and an id with a result or error is a
 * response. The encode functions return the message as text, compared here byte for byte.
 */
#include "mcp/jsonrpc.hpp"

#include "core/json/reader.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace qm::mcp {
namespace {

using qm::test::parse_json;

TEST(JsonRpc, DecodesEachKindOfMessage) {
  auto request = decode_message(parse_json(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"));
  ASSERT_TRUE(request);
  const auto& r = std::get<Request>(*request);
  EXPECT_EQ(r.id, RequestId(std::int64_t{7}));
  EXPECT_EQ(r.method, "ping");
  // Absent params stay empty and do not become an empty object.
  EXPECT_FALSE(r.params);

  // This message has no jsonrpc member and is still accepted.
  auto text_id = decode_message(parse_json(R"({"id":"a-1","method":"roots/list","params":{}})"));
  ASSERT_TRUE(text_id);
  EXPECT_EQ(std::get<Request>(*text_id).id, RequestId(std::string("a-1")));

  auto notification = decode_message(parse_json(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"));
  ASSERT_TRUE(notification);
  EXPECT_EQ(std::get<Notification>(*notification).params, parse_json(R"({"progress":1})"));

  auto result = decode_message(parse_json(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Response>(*result).outcome.value(), parse_json(R"({"tools":[]})"));

  auto error = decode_message(parse_json(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope","data":[1]}})"));
  ASSERT_TRUE(error);
  const auto& data = std::get<Response>(*error).outcome.error();
  EXPECT_EQ(data.code, -32601);
  EXPECT_EQ(data.message, "nope");
  EXPECT_EQ(data.data, parse_json("[1]"));
}

TEST(JsonRpc, RefusesWhatIsNotAMessage) {
  // The numeric cases lie just past a limit: 18446744073709551615 is 2^64 - 1, too large for a
  // signed 64-bit id, and 4294967296 is 2^32, which cut to 32 bits would become code 0. A null id
  // is an error and does not turn the message into a notification.
  for (const char* text : {
           R"([1])",
           R"({"jsonrpc":"2.0"})",
           R"({"id":1})",
           R"({"id":null,"method":"ping"})",
           R"({"id":1.5,"result":{}})",
           R"({"id":18446744073709551615,"result":{}})",
           R"({"method":5})",
           R"({"id":1,"error":{"code":"x","message":"m"}})",
           R"({"id":1,"error":{"code":4294967296,"message":"m"}})",
       }) {
    EXPECT_FALSE(decode_message(parse_json(text))) << text;
  }
}

TEST(JsonRpc, EncodesMessagesCompactly) {
  // Keys inside params come out sorted, so b,a becomes a,b, while the envelope keeps jsonrpc
  // first.
  const json::Value params = parse_json(R"({"name":"t","arguments":{"b":1,"a":2}})");
  EXPECT_EQ(encode_request(RequestId(std::int64_t{4}), "tools/call", &params),
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"t"}})");
  // A null params pointer leaves the member out altogether.
  EXPECT_EQ(encode_notification("notifications/initialized", nullptr),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(encode_result(RequestId(std::string("x")), json::Value::object()), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(encode_error(RequestId(std::int64_t{9}), ErrorData{-32601, "roots/x", std::nullopt}),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"roots/x"}})");
}

}  // namespace
}  // namespace qm::mcp
