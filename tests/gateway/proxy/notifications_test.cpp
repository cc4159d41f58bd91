// Notifications the gateway sends to a connection, as bytes on the outbound
// queue; upstream re-listing is covered by the tests with real servers.
#include "gateway/proxy/notifications.hpp"

#include "gateway/proxy/websocket_client.hpp"
#include "gateway/proxy/connections.hpp"
#include "gateway/proxy/registry.hpp"
#include "proxy_test_support.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

using test::run;

// One connection as the notification code sees it, with its own registry and connection table. The
// test holds the receiving end of the queue, so it can read what would go out to the client.
struct NotifiedClient {
  std::shared_ptr<WebSocketClient> client;
  // Must outlive the sends that are expected to succeed, because destroying the receiver closes
  // the channel.
  async::Receiver<std::string> outbound;
  std::shared_ptr<ProxyRegistry> registry = std::make_shared<ProxyRegistry>();
  std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>();

  static NotifiedClient open() {
    auto [client, outbound] = make_websocket_client("rest-ws-9");
    // Positional initialization: client and outbound must stay the first two members, in this
    // order. The registry and the connection table come from their default initializers, so each
    // call gets new, empty ones.
    return NotifiedClient{std::move(client), std::move(outbound)};
  }

  // Runs the handler to its end before returning, so a test can look at the queue straight away.
  // The default id "s1" is the one the list-change test registers.
  NotificationResult handle(UpstreamNotification notification, std::string server_id = "s1") {
    return run(handle_upstream_notification(std::move(notification), client, registry, connections,
                                            std::move(server_id)));
  }
};

TEST(ClientNotification, ParametersGoOutUnchangedAndNoneMeansNoParamsMember) {
  auto connection = NotifiedClient::open();
  ASSERT_TRUE(run(send_client_notification(connection.client, "notifications/tools/list_changed", std::nullopt)));
  // The one form a JSON-RPC peer accepts: without "params", never "params": null.
  EXPECT_EQ(connection.outbound.try_recv(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");

  struct Case {
    UpstreamNotification::Kind kind;
    const char* params;
    const char* sent;
  };
  const Case cases[] = {
      {UpstreamNotification::Kind::Progress, R"({"progressToken":"t-1","progress":2,"total":5,"message":"half"})",
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"half","progress":2,"progressToken":"t-1","total":5}})"},
      {UpstreamNotification::Kind::Cancelled, R"({"requestId":42,"reason":"user"})",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"user","requestId":42}})"},
      {UpstreamNotification::Kind::ResourceUpdated, R"({"uri":"file:///never/registered","_meta":{"k":1}})",
       R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"_meta":{"k":1},"uri":"file:///never/registered"}})"},
  };
  // Neither the registry nor the connection table knows "s1" here, and the resource URI was never
  // listed, yet all three kinds are forwarded: they need no lookup. Only the member order of the
  // params differs from the input.
  for (const auto& c : cases) {
    EXPECT_TRUE(connection.handle(UpstreamNotification{c.kind, test::parse(c.params)}));
    EXPECT_EQ(connection.outbound.try_recv(), c.sent);
  }
}

TEST(ClientNotification, ListChangesFromAnUnknownServerChangeNothing) {
  auto connection = NotifiedClient::open();
  // The registry knows "s1" but the connection table stays empty, so there is no upstream
  // connection from which a list could be fetched again.
  connection.registry->add_server(test::record("s1", {test::tool("x")}));
  for (auto kind : {UpstreamNotification::Kind::ToolListChanged, UpstreamNotification::Kind::PromptListChanged,
                    UpstreamNotification::Kind::ResourceListChanged}) {
    // A list change carries no parameters, hence the null.
    auto handled = connection.handle(UpstreamNotification{kind, nullptr});
    EXPECT_EQ(handled.error(), "Server s1 not found");
  }
  // The three failed refreshes queued no frame, so the client is not told of a change that never
  // reached the registry. The tool stored for "s1" still resolves under its bare name.
  EXPECT_EQ(connection.outbound.size(), 0u);
  EXPECT_EQ(connection.registry->resolve_tool("x"), (ResolvedItem{"s1", "x"}));
}

// Moving the receiver into a block-local variable destroys it at the closing brace, which closes
// the channel while the client object lives on.
TEST(ClientNotification, AClosedConnectionIsReportedWithTheQueuesText) {
  auto connection = NotifiedClient::open();
  { auto writer_end = std::move(connection.outbound); }
  auto sent = run(send_client_notification(connection.client, "notifications/prompts/list_changed", std::nullopt));
  // The prefix appears twice because the queue's own error text already starts with it and is kept
  // whole behind the one added for the notification.
  EXPECT_EQ(sent.error(), "Failed to send message: Failed to send message: channel closed");
}

}  // namespace
}  // namespace qm::gateway
