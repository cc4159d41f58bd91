#include "connector/pending_replies.hpp"

#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::connector {
namespace {

// What the gateway sends back settles a request as the parsed message would:
// a top-level "id" read as a value, no "method", whatever the space, the
// key's escapes or the members around it.
TEST(PendingReplies, SettlesByTheTopLevelIdOfAResponse) {
  struct Case {
    std::string request;  // what was sent
    std::vector<std::string> received;
    bool settled;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", {R"({"id":7,"jsonrpc":"2.0","result":{}})"}, true},
      {R"({"id":7,"method":"m"})", {" {\n \"id\" : 7 ,\"result\" : { \"id\" : 8 } }\r\n"}, true},
      {R"({"id":"a\"b","method":"m"})", {R"({"error":{},"id":"a\u0022b"})"}, true},
      {R"({"id":7,"method":"m"})", {R"({"\u0069d":7,"result":null})"}, true},
      {R"({"id":7,"method":"m"})", {R"({"id":1,"id":7,"result":1})"}, true},  // the last one, as parse() keeps
      {R"({"id":7,"method":"m"})", {R"({"id":7.0,"result":1})"}, false},     // 7.0 is not the id 7
      {R"({"id":7,"method":"m"})", {R"({"id":7,"method":"ping"})"}, false},  // a request of the gateway's
      {R"({"id":7,"method":"m"})", {R"({"id":7,"m\u0065thod":"ping"})"}, false},
      {R"({"id":7,"method":"m"})", {R"({"result":{"id":7}})"}, false},
      {R"({"id":7,"method":"m"})", {R"([{"id":7}])", R"({"id":7,"result":)", "{\"id\":7,\"r\":\"\xff\"}"}, false},
      {R"({"id":7,"method":"m"})", {R"({"id":8,"result":1})", R"({"id":7,"result":1})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    PendingReplies pending;
    pending.request_sent(*json::parse(c.request));
    ASSERT_FALSE(pending.empty());
    for (const auto& text : c.received) pending.message_received(text);
    EXPECT_EQ(pending.empty(), c.settled);
  }
}

TEST(PendingReplies, CountsRequestsThatShareAnId) {
  PendingReplies pending;
  pending.request_sent(*json::parse(R"({"id":1,"method":"a"})"));
  pending.request_sent(*json::parse(R"({"id":1,"method":"b"})"));
  pending.request_sent(*json::parse(R"({"id":2})"));  // a response of the client's: nothing is due
  pending.message_received(R"({"id":1,"result":1})");
  EXPECT_FALSE(pending.empty());
  pending.message_received(R"({"id":1,"result":2})");
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace qm::connector
