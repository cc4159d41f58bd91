// A proxy manager over a real database file in a temporary folder, and bridge
// connections that talk to it the way the WebSocket session does.
#pragma once

#include "core/log_capture.hpp"
#include "gateway/proxy/websocket_client.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "proxy_test_support.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qm::gateway::test {

using Query = std::map<std::string, json::Value>;

struct Connection {
  std::shared_ptr<WebSocketClient> client;
  async::Receiver<std::string> outbound;  // what the writer task would send
  Query query;
};

class GatewayFixture : public qm::test::AsyncTest {
 protected:
  void SetUp() override {
    auto opened = run(db::setup_database(dir_.path()));
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    manager_ = std::make_unique<ProxyManager>(db_, db_);
  }

  // Stores a server; the id the database gave it.
  std::string add_server(ServerFormData form) {
    auto id = run(db_->upsert_server(std::nullopt, std::move(form)));
    EXPECT_TRUE(id) << (id ? "" : gateway_error_debug(id.error()));
    return id ? *id : std::string();
  }

  void add_client(std::string id, std::vector<std::string> server_ids) {
    ClientRecord client{id, id, "Detected", "/tmp/" + id + ".json", 0, 0, std::nullopt};
    auto inserted = run(db_->insert_client(client));
    ASSERT_TRUE(inserted) << gateway_error_debug(inserted.error());
    auto associated = run(db_->set_client_servers(id, std::move(server_ids)));
    ASSERT_TRUE(associated) << gateway_error_debug(associated.error());
  }

  static Connection connect(std::string id, Query query = {}) {
    auto [client, outbound] = make_websocket_client(std::move(id));
    return Connection{std::move(client), std::move(outbound), std::move(query)};
  }

  Result<std::optional<json::Value>> send(Connection& connection, std::string_view message) {
    return run(manager_->handle_client_message(parse(message), connection.client, connection.query));
  }

  // The reply's text, "" for none, or "failure: " and the error's display text.
  std::string answer(Connection& connection, std::string_view message) {
    auto outcome = send(connection, message);
    if (!outcome) return "failure: " + gateway_error_display(outcome.error());
    return *outcome ? compact(**outcome) : "";
  }

  // The exposed names of one list method's items, sorted (the list order
  // follows keys that hold random server ids).
  std::vector<std::string> names(Connection& connection, std::string_view method, std::string_view member,
                                 std::string_view key = "name") {
    auto reply = send(connection, fmt::format(R"({{"id":0,"method":"{}"}})", method));
    std::vector<std::string> out;
    if (!reply || !*reply) {
      ADD_FAILURE() << method << " gave no reply";
      return out;
    }
    for (const auto& item : (**reply)["result"][std::string(member)]) out.push_back(item[std::string(key)]);
    std::sort(out.begin(), out.end());
    return out;
  }

  void remove(const std::string& connection_id) { run(manager_->remove_connection_proxy(connection_id)); }

  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::size_t count(log::CaptureSink& sink, std::string_view message) {
    auto messages = sink.messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }

  qm::test::TempDir dir_;
  std::shared_ptr<QuillMeshGatewayDB> db_;
  std::unique_ptr<ProxyManager> manager_;
};

}  // namespace qm::gateway::test
