// Connection proxies over a real database file: which servers a connection
// gets, one proxy per connection, and what storage failures leave behind.
// The servers here never connect (an "http" server without a URL), so the
// registry shows their stored items only.
#include "gateway/proxy/proxy_manager.hpp"

#include "gateway/db/sqlite/connection.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway_fixture.hpp"

#include <thread>

namespace qm::gateway {
namespace {

using test::Connection;
using test::Query;

class ProxyManagerTest : public test::GatewayFixture {
 protected:
  std::string add_server(std::string name, std::vector<std::string> tools) {
    ServerFormData form;
    form.name = std::move(name);
    form.transport = "http";  // without a URL: it never connects
    for (auto& tool : tools) form.discovered.tools.push_back(test::tool(std::move(tool)));
    return GatewayFixture::add_server(std::move(form));
  }

  std::vector<std::string> tool_names(Connection& connection) { return names(connection, "tools/list", "tools"); }
};

TEST_F(ProxyManagerTest, TheClientIdParameterChoosesTheServers) {
  const auto a = add_server("server a", {"alpha", "shared"});
  const auto b = add_server("server b", {"beta", "shared"});
  add_client("c1", {b});
  add_client("c2", {});

  const std::pair<Query, std::vector<std::string>> cases[] = {
      {{}, {b + ".shared", "alpha", "beta", "shared"}},
      {{{"client_id", "c1"}}, {"beta", "shared"}},
      {{{"client_id", "c2"}}, {}},
      {{{"client_id", "nobody"}}, {}},
      {{{"client_id", ""}}, {}},
      {{{"client_id", 5}}, {b + ".shared", "alpha", "beta", "shared"}},
      {{{"other", "c1"}}, {b + ".shared", "alpha", "beta", "shared"}},
  };
  int n = 0;
  for (const auto& [query, names] : cases) {
    SCOPED_TRACE(test::compact(json::Value(query)));
    auto connection = connect("rest-ws-" + std::to_string(++n), query);
    EXPECT_EQ(tool_names(connection), sorted(names));
    // A stored item whose server did not connect is listed, and a call to it says so.
    if (!names.empty()) {
      EXPECT_EQ(answer(connection, R"({"id":2,"method":"tools/call","params":{"name":"shared"}})"),
                R"({"error":{"code":-32603,"message":"Server not found"},"id":2,"jsonrpc":"2.0"})");
    }
    remove(connection.client->id);
  }
}

TEST_F(ProxyManagerTest, EachConnectionHasItsOwnProxyCreatedByItsFirstMessage) {
  add_server("server a", {"alpha"});
  add_client("c1", {});
  log::ScopedCapture capture;
  auto first = connect("rest-ws-1", {{"client_id", "c1"}});
  auto second = connect("rest-ws-2", {{"client_id", "c1"}});

  // Even a message the dispatcher refuses creates the proxy.
  auto refused = send(first, R"({"id":1})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(gateway_error_display(refused.error()), "Server error: Missing 'method' field in message");
  EXPECT_TRUE(tool_names(first).empty());
  EXPECT_TRUE(tool_names(second).empty());
  EXPECT_EQ(count(capture.sink(), "Creating proxy for client rest-ws-1 with 0 configured servers"), 1u);
  EXPECT_EQ(count(capture.sink(), "Creating proxy for client rest-ws-2 with 0 configured servers"), 1u);
  EXPECT_EQ(count(capture.sink(), "proxy for client rest-ws-1 exists"), 2u);

  remove("rest-ws-never-sent");
  EXPECT_EQ(count(capture.sink(), "Dropping QuillMeshProxy"), 0u);
  remove("rest-ws-1");
  EXPECT_EQ(count(capture.sink(), "Dropping QuillMeshProxy"), 1u);
  EXPECT_TRUE(tool_names(second).empty());
  EXPECT_EQ(count(capture.sink(), "Creating proxy for client rest-ws-2 with 0 configured servers"), 1u);

  // The server set was read once: a server added now reaches new connections only.
  add_server("server b", {"beta"});
  EXPECT_TRUE(tool_names(second).empty());
  auto third = connect("rest-ws-3");
  EXPECT_EQ(tool_names(third), (std::vector<std::string>{"alpha", "beta"}));
  remove("rest-ws-2");
  remove("rest-ws-3");
}

TEST_F(ProxyManagerTest, AStorageFailureLeavesTheConnectionWithoutServers) {
  add_server("server a", {"alpha"});
  {
    auto file = sqlite::Connection::open({.path = db::database_file_path(dir_.path()).string()});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->execute_batch("ALTER TABLE servers RENAME TO servers_gone"));
  }
  log::ScopedCapture capture;
  auto all = connect("rest-ws-1");
  auto one = connect("rest-ws-2", {{"client_id", "c1"}});
  EXPECT_TRUE(tool_names(all).empty());
  EXPECT_TRUE(tool_names(all).empty());
  EXPECT_TRUE(tool_names(one).empty());

  auto warnings = capture->for_target("system:proxy");
  ASSERT_EQ(warnings.size(), 2u);  // once per connection, never again
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_TRUE(warnings[0].message.starts_with("Failed to get all servers: Database: Query execution error: Failed to fetch servers: "))
      << warnings[0].message;
  EXPECT_TRUE(warnings[1].message.starts_with("Failed to get servers for client c1: ")) << warnings[1].message;
  remove("rest-ws-1");
  remove("rest-ws-2");
}

// The gateway's stop ends every open connection at once, from its own
// thread, and each one that opens later as it opens: none gets a proxy, so
// none starts a server.
TEST_F(ProxyManagerTest, TheStopEndsEveryConnectionOpenOrOpeningLater) {
  add_server("server a", {"alpha"});
  auto open = connect("rest-ws-1");
  EXPECT_EQ(manager_->add_connection(open.client), 1u);
  auto gone = connect("rest-ws-2");
  EXPECT_EQ(manager_->add_connection(gone.client), 2u);
  EXPECT_EQ(manager_->remove_connection(), 1u);
  gone.client.reset();  // a connection over and released is no longer held

  std::thread([this] { manager_->end_connections(); }).join();
  EXPECT_TRUE(open.client->ended());
  auto later = connect("rest-ws-3");
  EXPECT_EQ(manager_->add_connection(later.client), 2u);
  EXPECT_TRUE(later.client->ended());
  for (auto* connection : {&open, &later}) {
    auto refused = send(*connection, R"({"id":1,"method":"tools/list"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(gateway_error_display(refused.error()), "Server error: No proxy found for client");
  }
}

}  // namespace
}  // namespace qm::gateway
