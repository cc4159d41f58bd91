// Connection proxies with real upstream servers as child processes:
// server-everything, and a scripted SDK server for notifications on demand.
#include "gateway_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::gateway {
namespace {

using test::Connection;
using test::run;

std::string scripted_server_command() {
  return "node '" + (qm::test::source_dir() / "tests/node/gateway_proxy/scripted_server.mjs").string() + "'";
}

ServerFormData stdio_server(std::string name, std::string command, EnvMap env, std::vector<std::string> tools) {
  ServerFormData form;
  form.discovered.prompts.push_back(test::prompt("args-prompt"));
  form.discovered.resources.push_back(test::resource("demo://resource/dynamic/text/1"));
  form.name = std::move(name);
  form.transport = "stdio";
  form.command = std::move(command);
  form.env = std::move(env);
  for (auto& tool : tools) form.discovered.tools.push_back(test::tool(std::move(tool)));
  return form;
}

// The next frame queued for the connection, waiting a generous while.
std::optional<std::string> next_frame(Connection& connection) {
  auto frame = run(async::with_timeout(connection.outbound.recv(), qm::test::kDeadline));
  return frame ? *frame : std::nullopt;
}

class ProxyUpstreamTest : public test::GatewayFixture {
 protected:
  void TearDown() override {
    // Every test removes its proxies; their child processes must go with them.
    EXPECT_TRUE(qm::test::wait_no_descendants());
  }
};

TEST_F(ProxyUpstreamTest, SameNamedToolsOfTwoServersEachReachTheirOwn) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  const auto a = add_server(stdio_server("everything a", qm::test::server_everything_stdio_command(),
                                         {{"QM_PROXY_TEST_SERVER", "first"}}, {"echo", "get-env"}));
  const auto broken = add_server(stdio_server("broken", "exit 3", {}, {"broken-tool"}));
  const auto b = add_server(stdio_server("everything b", qm::test::server_everything_stdio_command(),
                                         {{"QM_PROXY_TEST_SERVER", "second"}}, {"echo", "get-env"}));
  auto connection = connect("rest-ws-1");

  // The first message builds the proxy: every server is tried before it is answered.
  EXPECT_EQ(answer(connection, R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // server-everything adds tools after the handshake and says so: each
  // server's list is fetched again. The stored items keep their names (the
  // first server's bare); of a tool both servers add only now, whichever
  // list came first keeps the bare name and the other is prefixed.
  EXPECT_EQ(next_frame(connection), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(next_frame(connection), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  auto tools = names(connection, "tools/list", "tools");
  for (const auto& name : {"echo", "get-env", "get-sum", "broken-tool"})
    EXPECT_TRUE(std::binary_search(tools.begin(), tools.end(), name)) << name;
  EXPECT_TRUE(std::binary_search(tools.begin(), tools.end(), b + ".echo"));
  EXPECT_NE(std::binary_search(tools.begin(), tools.end(), a + ".get-sum"),
            std::binary_search(tools.begin(), tools.end(), b + ".get-sum"));

  EXPECT_EQ(count(capture.sink(), "Loading 3 configured servers"), 1u);
  auto failures = capture->for_target("system:proxy/request");
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const auto& record) {
    return record.message.starts_with("Failed to connect server " + broken + ": Server error: Failed to initialize client: ");
  }));

  auto env_of = [&](const std::string& tool) {
    auto reply = send(connection, R"({"id":2,"method":"tools/call","params":{"name":")" + tool + R"("}})");
    return reply && *reply ? test::compact(**reply) : std::string();
  };
  EXPECT_NE(env_of("get-env").find(R"(\"QM_PROXY_TEST_SERVER\": \"first\")"), std::string::npos);
  EXPECT_NE(env_of(b + ".get-env").find(R"(\"QM_PROXY_TEST_SERVER\": \"second\")"), std::string::npos);

  EXPECT_EQ(answer(connection, R"({"id":3,"method":"tools/call","params":{"name":")" + b +
                                   R"(.echo","arguments":{"message":"hi"},"_meta":{"progressToken":1}}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Echo: hi","type":"text"}]}})");
  EXPECT_EQ(answer(connection, R"({"id":5,"method":"prompts/get","params":{"name":")" + b +
                                   R"(.args-prompt","arguments":{"city":"Paris"}}})"),
            R"({"id":5,"jsonrpc":"2.0","result":{"messages":[{"content":{"text":"What's weather in Paris?","type":"text"},"role":"user"}]}})");
  auto read = answer(connection, R"({"id":6,"method":"resources/read","params":{"uri":"demo://resource/dynamic/text/1","_meta":{}}})");
  EXPECT_TRUE(read.starts_with(R"({"id":6,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"text/plain","text":"Resource 1: )"))
      << read;
  EXPECT_EQ(answer(connection, R"({"id":4,"method":"tools/call","params":{"name":"broken-tool"}})"),
            R"({"error":{"code":-32603,"message":"Server not found"},"id":4,"jsonrpc":"2.0"})");
  // A request without an id is still carried out, and nothing comes back.
  EXPECT_EQ(answer(connection, R"({"method":"tools/call","params":{"name":"echo","arguments":{"message":"x"}}})"), "");
  EXPECT_TRUE(capture->contains("Tool call successful: echo"));
  (void)a;

  remove("rest-ws-1");
  EXPECT_TRUE(capture->contains("Dropping QuillMeshProxy"));
}

TEST_F(ProxyUpstreamTest, UpstreamErrorsReachTheClientAndAClosedServerIsAnInternalError) {
  add_server(stdio_server("scripted", scripted_server_command(), {}, {"fail", "exit", "whoami"}));
  auto connection = connect("rest-ws-2");
  EXPECT_EQ(answer(connection, R"({"id":"f","method":"tools/call","params":{"name":"fail"}})"),
            R"({"error":{"code":-32042,"data":{"why":"asked"},"message":"MCP error -32042: scripted failure"},"id":"f","jsonrpc":"2.0"})");
  EXPECT_EQ(answer(connection, R"({"id":1,"method":"tools/call","params":{"name":"exit"}})"),
            "failure: Server error: Failed to forward message");
  EXPECT_EQ(answer(connection, R"({"id":2,"method":"tools/call","params":{"name":"whoami"}})"),
            "failure: Server error: Failed to forward message");
  EXPECT_EQ(answer(connection, R"({"id":3,"method":"ping"})"), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  remove("rest-ws-2");
}

// A server that misbehaves in one answer: the call still gets an answer (the
// server's text read as the SDK client reads it, or an error that says what
// happened), and the server stays connected for the session's next calls.
TEST_F(ProxyUpstreamTest, AMisbehavingAnswerIsAnsweredAndTheServerStays) {
  add_server(stdio_server("scripted", scripted_server_command(), {}, {"misbehave", "whoami"}));
  auto connection = connect("rest-ws-m");
  const struct {
    const char* reply;
    std::string answer;
  } cases[] = {
      {"raw-bytes", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"a)" "\xef\xbf\xbd\xef\xbf\xbd" R"(b","type":"text"}]}})"},
      {"not-json",
       R"({"error":{"code":-32603,"message":"the server sent a reply that is not JSON"},"id":1,"jsonrpc":"2.0"})"},
      // The SDK writes the id after the result: it is read from the line's end.
      {"oversized",
       R"({"error":{"code":-32603,"message":"the server's reply is larger than 64 MiB"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(answer(connection, std::string(R"({"id":1,"method":"tools/call","params":{"name":"misbehave","arguments":{"reply":")") +
                                     c.reply + R"("}}})"),
              c.answer);
    EXPECT_EQ(answer(connection, R"({"id":2,"method":"tools/call","params":{"name":"whoami"}})"),
              R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"scripted","type":"text"}]}})");
  }
  // Just within the bound, an answer is whole.
  auto whole = send(connection, R"({"id":3,"method":"tools/call","params":{"name":"misbehave","arguments":{"reply":"oversized","bytes":66000000}}})");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((**whole)["result"]["content"][0]["text"].get_ref<const std::string&>().size(), 66000000u);
  remove("rest-ws-m");
}

// What a server writes is read whatever it reads: one that sends more
// requests than a pipe holds before it reads their answers gets every
// answer, and the call it was given and the session's next messages are
// answered; one that reads nothing of its input fails once 16 MiB wait for
// it, with an error that says so, and is stopped, while the session's other
// server still answers.
TEST_F(ProxyUpstreamTest, AServerThatWritesBeforeItReadsHoldsUpNothing) {
  add_server(stdio_server("scripted", scripted_server_command(), {}, {"ping_flood", "deaf", "whoami"}));
  const auto other =
      add_server(stdio_server("other", scripted_server_command(), {{"SCRIPTED_NAME", "other"}}, {"whoami"}));
  const auto unread = [](int id) {
    return R"({"error":{"code":-32603,"message":"the server does not read its input: more than 16 MiB wait to be written to it"},"id":)" +
           std::to_string(id) + R"(,"jsonrpc":"2.0"})";
  };
  const struct {
    const char* name;
    const char* call;   // the tool and its arguments
    std::string answer;  // to the call
    std::string next;    // to the server's next call
  } cases[] = {
      {"10,000 requests before it reads", R"("ping_flood","arguments":{"count":10000})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"answered 10000 of 10000","type":"text"}]}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"scripted","type":"text"}]}})"},
      {"reads nothing at all", R"("deaf","arguments":{"count":320,"bytes":65536})", unread(1), unread(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("rest-ws-f-") + c.name;
    auto connection = connect(id);
    EXPECT_EQ(answer(connection, std::string(R"({"id":1,"method":"tools/call","params":{"name":)") + c.call + "}}"),
              c.answer);
    EXPECT_EQ(answer(connection, R"({"id":2,"method":"tools/call","params":{"name":"whoami"}})"), c.next);
    EXPECT_EQ(answer(connection, R"({"id":3,"method":"ping"})"), R"({"id":3,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answer(connection, R"({"id":4,"method":"tools/call","params":{"name":")" + other + R"(.whoami"}})"),
              R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"other","type":"text"}]}})");
    remove(id);
  }
}

TEST_F(ProxyUpstreamTest, ABurstOfNotificationsArrivesWholeAndInOrder) {
  add_server(stdio_server("scripted", scripted_server_command(), {}, {"burst"}));
  auto connection = connect("rest-ws-3");
  // Nothing reads the outbound queue during the call: its 32 places fill and
  // the pipeline behind it holds the rest back without dropping any.
  EXPECT_EQ(answer(connection, R"({"id":1,"method":"tools/call","params":{"name":"burst","arguments":{"count":150}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"sent 150","type":"text"}]}})");
  for (int i = 1; i <= 150; ++i) {
    auto frame = next_frame(connection);
    ASSERT_TRUE(frame) << "notification " << i << " missing";
    ASSERT_EQ(*frame, fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/progress","params":{{"progress":{},"progressToken":"burst","total":150}}}})", i));
  }
  remove("rest-ws-3");
}

TEST_F(ProxyUpstreamTest, ListChangesRefreshTheRegistryBeforeTheClientIsTold) {
  const auto id = add_server(
      stdio_server("scripted", scripted_server_command(), {}, {"add_tool", "add_resource", "relist_then_answer"}));
  // A second server that already holds the name the scripted one will add.
  ServerFormData other;
  other.name = "other";
  other.transport = "http";
  other.discovered.tools.push_back(test::tool("late"));
  add_server(std::move(other));
  auto connection = connect("rest-ws-4");
  EXPECT_EQ(names(connection, "tools/list", "tools"),
            (std::vector<std::string>{"add_resource", "add_tool", "late", "relist_then_answer"}));

  // The server says its list changed while the call is still waiting for its
  // answer, and answers only once the proxy has listed its tools again.
  EXPECT_EQ(answer(connection, R"({"id":1,"method":"tools/call","params":{"name":"relist_then_answer"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"listed again during the call","type":"text"}]}})");
  EXPECT_EQ(next_frame(connection), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");

  EXPECT_EQ(answer(connection, R"({"id":2,"method":"tools/call","params":{"name":"add_tool","arguments":{"name":"late"}}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"added late","type":"text"}]}})");
  EXPECT_EQ(next_frame(connection), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  auto tools = names(connection, "tools/list", "tools");
  EXPECT_NE(std::find(tools.begin(), tools.end(), id + ".late"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "relist_then_answer"), tools.end());
  EXPECT_EQ(answer(connection, R"({"id":3,"method":"tools/call","params":{"name":")" + id + R"(.late"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"late","type":"text"}]}})");

  EXPECT_EQ(answer(connection, R"({"id":4,"method":"tools/call","params":{"name":"add_resource","arguments":{"uri":"scripted://a"}}})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"added scripted://a","type":"text"}]}})");
  EXPECT_EQ(next_frame(connection), R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})");
  EXPECT_EQ(names(connection, "resources/list", "resources", "uri"), std::vector<std::string>{"scripted://a"});
  EXPECT_EQ(names(connection, "resources/templates/list", "resourceTemplates"), std::vector<std::string>{"notes"});
  remove("rest-ws-4");
}

}  // namespace
}  // namespace qm::gateway
