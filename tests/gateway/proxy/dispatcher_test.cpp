// The proxy's answers to a client's messages, as bytes on the wire. The proxy
// here has stored items but no connected server.
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/proxy/proxy.hpp"

#include "core/log_capture.hpp"
#include "proxy_test_support.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

using test::run;

// What a message gives: the reply text, "" for no reply, or "failure: " and
// the error's display text.
std::string answer(QuillMeshProxy& proxy, std::string_view message) {
  // The result has two layers. A JSON-RPC error is still a reply and comes back as its text, while
  // a message that cannot be dispatched gives a failure and no reply. So the unknown method
  // `Tools/list` yields a -32601 reply, but a message without a method yields "failure: ...".
  auto outcome = async::block_on(proxy.sequence(), proxy.dispatch_message(test::parse(message)));
  if (!outcome) return "failure: " + gateway_error_display(outcome.error());
  return *outcome ? test::compact(**outcome) : "";
}

// One message and the exact text it must give. Replies are compared whole, so the order of their
// members counts too.
struct Case {
  const char* message;
  const char* answer;
};

void expect_answers(QuillMeshProxy& proxy, std::initializer_list<Case> cases) {
  // EXPECT lets the remaining rows run after a mismatch, and the message printed with it tells
  // which row failed. The rows go in order to the same proxy.
  for (const auto& c : cases) EXPECT_EQ(answer(proxy, c.message), c.answer) << c.message;
}

class Dispatcher : public ::testing::Test {
 protected:
  // Each call builds a separate proxy from the given records. The receiving end of the client's
  // channel is dropped on return, which does no harm to these tests: they read the value that
  // dispatch_message returns, not the channel.
  std::shared_ptr<QuillMeshProxy> make(std::vector<ServerRecord> servers) {
    auto [client, receiver] = make_websocket_client("rest-ws-7");
    return QuillMeshProxy::create(test::runtime().executor(), std::move(servers), nullptr, client);
  }
};

// An id may be a string, even an empty one, or an integer that fits 64 signed bits, and it comes
// back with its type kept. 9223372036854775807 is the largest that fits; 18446744073709551615 is
// refused. No id means no reply, even to a ping, but a null id counts as present and invalid. A
// missing or non-string method is a failure, and so is a batch, as an array has no method of its
// own.
TEST_F(Dispatcher, RequestIdsAndMessageShapes) {
  auto proxy = make({});
  expect_answers(*proxy, {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"abc","method":"ping","params":{"x":1}})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {R"({"id":-5,"method":"ping"})", R"({"id":-5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"","method":"ping"})", R"({"id":"","jsonrpc":"2.0","result":{}})"},
      {R"({"id":9223372036854775807,"method":"ping"})", R"({"id":9223372036854775807,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", ""},
      {R"({"id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expect number or string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expect number or string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[1],"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expect number or string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expected an integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Number too large for i64"},"id":null,"jsonrpc":"2.0"})"},
      // The id is checked before the method is chosen, also for one that never answers.
      {R"({"id":{},"method":"notifications/initialized"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expect number or string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"([{"id":1,"method":"ping"}])", "failure: Server error: Missing 'method' field in message"},
      {R"(7)", "failure: Server error: Missing 'method' field in message"},
      {R"({"id":1,"method":5})", "failure: Server error: Missing 'method' field in message"},
      {R"({"id":1,"result":{}})", "failure: Server error: Missing 'method' field in message"},
  });
}

TEST_F(Dispatcher, InitializeNegotiatesTheVersionAndChecksParams) {
  auto proxy = make({});
  // Closes clientInfo, params and the message itself, so the text put before it must stop right
  // after the version's closing quote.
  const std::string params_tail = R"(,"capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
  // The version goes into the JSON as it is, without escaping, so it must not hold quotes or
  // backslashes.
  auto initialize = [&](std::string version) {
    return answer(*proxy, R"({"id":1,"method":"initialize","params":{"protocolVersion":")" + version + "\"" + params_tail);
  };
  // The whole reply is pinned once here; the versions below are checked by that one member.
  EXPECT_EQ(initialize("2025-11-25"),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":true},)"
            R"("resources":{"listChanged":true},"tools":{"listChanged":true}},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"quillmesh","version":"0.1.0"}}})");
  // Pairs of the version asked for and the version answered. A known version is echoed and
  // anything else gets 2025-11-25, be it a later date, a date between two known ones or an empty
  // text. The match is exact: "2025-06-18 " with its trailing space is not known.
  const std::pair<const char*, const char*> versions[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2026-07-28", "2025-11-25"}, {"2025-06-19", "2025-11-25"}, {"2025-06-18 ", "2025-11-25"},
      {"", "2025-11-25"},
  };
  // The search text includes both quotes around the version, so only the complete value matches.
  for (const auto& [asked, answered] : versions)
    EXPECT_NE(initialize(asked).find(std::string(R"("protocolVersion":")") + answered + "\""), std::string::npos)
        << asked;

  // Bad initialize params are answered with -32602 under the request's id. Absent params and null
  // params get different messages, as null is read as a value of the wrong type. In the row with
  // version "x" the complaint is about clientInfo, since an unknown version is no error. Without
  // an id even wrong params stay silent.
  expect_answers(*proxy, {
      {R"({"id":3,"method":"initialize"})",
       R"({"error":{"code":-32602,"message":"Missing initialize params"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":null})",
       R"({"error":{"code":-32602,"message":"Invalid initialize params: invalid type: null, expected struct InitializeRequestParams"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})",
       R"({"error":{"code":-32602,"message":"Invalid initialize params: missing field `clientInfo`"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":1,"capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"error":{"code":-32602,"message":"Invalid initialize params: invalid type: integer, expected a string"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"c"}}})",
       R"({"error":{"code":-32602,"message":"Invalid initialize params: missing field `version`"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"initialize"})", ""},
      {R"({"method":"initialize","params":[]})", ""},
  });
}

// Both servers store a tool named echo. The one of A keeps its plain name and the one of B is
// listed as B.echo, so a client can tell them apart. No server is connected: the lists are made
// from the stored records.
TEST_F(Dispatcher, ListsComeWholeFromTheRegistry) {
  auto proxy = make({
      test::record("A", {test::tool("echo")}, {test::prompt("greet")}, {test::resource("a://1", "one")},
                   {test::resource_template("logs", "a://{n}")}),
      test::record("B", {test::tool("echo")}, {}, {}, {}),
  });
  // The cursor in the first request changes nothing: the reply holds all tools and gives no cursor
  // for a next page.
  expect_answers(*proxy, {
      {R"({"id":1,"method":"tools/list","params":{"cursor":"next"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"type":"object"},"name":"B.echo"},)"
       R"({"inputSchema":{"type":"object"},"name":"echo"}]}})"},
      {R"({"id":2,"method":"prompts/list"})", R"({"id":2,"jsonrpc":"2.0","result":{"prompts":[{"name":"greet"}]}})"},
      {R"({"id":3,"method":"resources/list"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"resources":[{"name":"one","uri":"a://1"}]}})"},
      {R"({"id":4,"method":"resources/templates/list"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"resourceTemplates":[{"name":"logs","uriTemplate":"a://{n}"}]}})"},
      {R"({"method":"tools/list"})", ""},
  });
  // With no servers the list is an empty array, neither an error nor a missing member.
  auto empty = make({});
  EXPECT_EQ(answer(*empty, R"({"id":"t","method":"tools/list"})"), R"({"id":"t","jsonrpc":"2.0","result":{"tools":[]}})");
}

// Shows how far a request gets. A registered name leads to its server, which is not connected
// here, and gives -32603. An unregistered name gives -32600 and an unknown method -32601. Params
// without a usable name or uri end in a failure with no reply.
TEST_F(Dispatcher, RoutingErrorsBeforeAnyUpstreamCall) {
  auto proxy = make({test::record("A", {test::tool("echo")}, {test::prompt("greet")}, {test::resource("a://1")})});
  expect_answers(*proxy, {
      // Stored items of a server that did not connect.
      {R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
       R"({"error":{"code":-32603,"message":"Server not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"prompts/get","params":{"name":"greet"}})",
       R"({"error":{"code":-32603,"message":"Server not found"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"resources/read","params":{"uri":"a://1"}})",
       R"({"error":{"code":-32603,"message":"Server not found"},"id":3,"jsonrpc":"2.0"})"},
      // Names and URIs that nobody registered.
      {R"({"id":4,"method":"tools/call","params":{"name":"Echo"}})",
       R"({"error":{"code":-32600,"message":"No server found for tool"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"prompts/get","params":{"name":"A.greet"}})",
       R"({"error":{"code":-32600,"message":"No server found for prompt"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"resources/read","params":{"uri":"a://1/"}})",
       R"({"error":{"code":-32600,"message":"No server found for resource"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","params":{"name":"Echo"}})", ""},
      // Params that cannot be read.
      {R"({"id":7,"method":"tools/call"})", "failure: Server error: Params not found"},
      {R"({"id":7,"method":"tools/call","params":null})", "failure: Server error: name not found"},
      {R"({"id":7,"method":"prompts/get","params":{"name":5}})", "failure: Server error: name not found"},
      {R"({"id":7,"method":"resources/read","params":{"uri":5}})", "failure: Server error: uri not found"},
      {R"({"id":7,"method":"resources/read","params":[]})", "failure: Server error: uri not found"},
      // Methods that are not served, compared byte for byte.
      {R"({"id":7,"method":"Tools/list"})",
       R"({"error":{"code":-32601,"message":"Method Tools/list not found"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call "})",
       R"({"error":{"code":-32601,"message":"Method tools/call  not found"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":""})", R"({"error":{"code":-32601,"message":"Method  not found"},"id":9,"jsonrpc":"2.0"})"},
  });

  // Opened after the table, so the line found below can only come from the notification.
  log::ScopedCapture capture;
  EXPECT_EQ(answer(*proxy, R"({"method":"notifications/cancelled","params":{"requestId":1}})"), "");
  // An empty answer alone would not show whether the notification was handled or dropped; the log
  // line does.
  EXPECT_TRUE(capture->contains("Ignoring unsupported notification: notifications/cancelled"));
}

}  // namespace
}  // namespace qm::gateway
