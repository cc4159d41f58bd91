// The client against the reference server, over both transports.
#include "mcp/client_service.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "mcp_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

// Runs each test once per transport, with a server and a handshake of its own. The parameter is
// the transport's name, and the tests use client_ without knowing which one is behind it.
class EverythingTest : public test::AsyncTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // An ASSERT that fails here makes GoogleTest skip the test body, which is why the tests can use
  // client_ without checking it for null.
  void SetUp() override {
    std::unique_ptr<Transport> transport;
    if (GetParam() == "stdio") {
      ChildProcessTransportOptions options;
      options.process.program = "/bin/sh";
      options.process.args = {"-c", test::server_everything_stdio_command()};
      // Discards what the server writes to stderr, so that it does not mix with the test output.
      options.process.stderr_mode = StdioMode::Null;
      transport = std::move(*make_child_process_transport(runtime_.executor(), std::move(options)));
    } else {
      // Unreported suits a server that cannot print its port in the form the other constructor
      // reads. This one picks a free port and returns once the server accepts there, so the URL
      // built below can be used at once. With stdio, server_ stays empty.
      server_.emplace(std::vector<std::string>{test::server_everything_script().string(), "streamableHttp"},
                      test::Env{}, test::HttpServerProcess::Unreported{});
      StreamableHttpOptions options;
      options.url = server_->url("/mcp");
      options.http = make_http_client(runtime_.executor());
      transport = make_streamable_http_transport(runtime_.executor(), std::move(options));
    }
    // The handler is shared with the client, so the fixture can still read the notifications
    // recorded through it.
    auto client = run(serve_client(handler_, std::move(transport)));
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = std::move(*client);
  }

  void TearDown() override {
    // The client goes first, while its server is still running, and the base class is torn down
    // last. Resetting server_ does nothing in the stdio case, where it is empty.
    client_.reset();
    server_.reset();
    AsyncTest::TearDown();
  }

  // A template because tools and prompts are separate types that share just a name() accessor.
  template <class Item>
  static std::vector<std::string> names(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.name());
    return out;
  }

  std::shared_ptr<test::RecordingHandler> handler_ = std::make_shared<test::RecordingHandler>();
  std::optional<test::HttpServerProcess> server_;
  std::shared_ptr<RunningClient> client_;
};

TEST_P(EverythingTest, HandshakeAndEveryListToItsLastPage) {
  const auto* peer = client_->peer_info();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->server_info["name"], "mcp-servers/everything");
  EXPECT_TRUE(peer->capabilities.tools && peer->capabilities.prompts && peer->capabilities.resources);

  auto tools = run(client_->list_all_tools());
  ASSERT_TRUE(tools) << tools.error().to_string();
  const auto tool_names = names(*tools);
  // Looks for a few known names instead of comparing the whole list, so a server that offers more
  // tools still passes.
  for (const char* expected : {"echo", "get-sum"}) {
    EXPECT_NE(std::find(tool_names.begin(), tool_names.end(), expected), tool_names.end()) << expected;
  }
  auto prompts = run(client_->list_all_prompts());
  ASSERT_TRUE(prompts) << prompts.error().to_string();
  const auto prompt_names = names(*prompts);
  EXPECT_NE(std::find(prompt_names.begin(), prompt_names.end(), "simple-prompt"), prompt_names.end());
  auto resources = run(client_->list_all_resources());
  ASSERT_TRUE(resources) << resources.error().to_string();
  EXPECT_FALSE(resources->empty());
  auto templates = run(client_->list_all_resource_templates());
  ASSERT_TRUE(templates) << templates.error().to_string();
  EXPECT_FALSE(templates->empty());
}

TEST_P(EverythingTest, ToolPromptAndResource) {
  auto echoed = run(client_->call_tool("echo", json::Value{{"message", "hello there"}}));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  // Searches within the reply, so the server may put words of its own around the echoed message.
  EXPECT_NE((*echoed)["content"][0]["text"].get<std::string>().find("hello there"), std::string::npos);

  auto sum = run(client_->call_tool("get-sum", json::Value{{"a", 2}, {"b", 3}}));
  ASSERT_TRUE(sum) << sum.error().to_string();
  // 2 + 3 = 5, looked for as a character because the result arrives as text.
  EXPECT_NE((*sum)["content"][0]["text"].get<std::string>().find('5'), std::string::npos);

  auto prompt = run(client_->get_prompt("simple-prompt", std::nullopt));
  ASSERT_TRUE(prompt) << prompt.error().to_string();
  EXPECT_FALSE((*prompt)["messages"].empty());

  auto resources = run(client_->list_all_resources());
  // front() below needs a non-empty list, so both the call and its size are checked before going
  // on.
  ASSERT_TRUE(resources && !resources->empty());
  // The URI comes from the listing, which avoids depending on a fixed one and also shows that a
  // listed resource can be read.
  const std::string uri = resources->front().uri();
  auto read = run(client_->read_resource(uri));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ((*read)["contents"][0]["uri"], uri);
}

TEST_P(EverythingTest, ListChangedNotificationArrives) {
  // The server registers more tools once it is initialized, and says so.
  EXPECT_TRUE(test::wait_until(
      [&] {
        // entries() returns a copy made under the handler's lock, so the scan does not race with
        // notifications still being recorded. Each call of the predicate takes a new copy.
        const auto entries = handler_->entries();
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.kind == "tool_list_changed"; });
      },
      "a tools/list_changed notification"));
}

// The last argument names each instance after its parameter, giving test names that end in /stdio
// or /http.
INSTANTIATE_TEST_SUITE_P(Transports, EverythingTest, ::testing::Values("stdio", "http"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::mcp
