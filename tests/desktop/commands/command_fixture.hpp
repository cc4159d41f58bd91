// A gateway on a real database in a temporary folder, commands called through
// the application's command table, and a connection of the test's own to
// look into (or break) the same database file.
#pragma once

#include "core/json/reader.hpp"
#include "core/log_capture.hpp"
#include "desktop/commands/command_table.hpp"
#include "gateway/db/db_test_support.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/proxy/proxy_manager.hpp"
#include "support/async_test.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

// A discovery result with one tool, and one with nothing in it.
inline constexpr std::string_view kOneTool =
    R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}],"prompts":[],"resources":[],)"
    R"("resourceTemplates":[],"capabilities":{"tools":{}}})";
inline constexpr std::string_view kNothingDiscovered =
    R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";
// The answer of a command that succeeded and returns nothing.
inline constexpr std::string_view kSucceeded = R"({"success":true,"data":null})";

using Events = std::vector<std::pair<std::string, std::string>>;

// One row of a table of storage failures: `plant` and `unplant` run on the
// test's own connection around the call, an empty `plant` leaves the call no
// free connection; the answer's code and message, and the error's display text.
struct StorageFault {
  std::string label;
  std::string plant, unplant;
  std::string code, message, display;
};

class CommandTest : public AsyncTest {
 protected:
  void SetUp() override {
    auto gateway = run(gateway::gateway_new(
        gateway::SocketAddress{boost::asio::ip::make_address_v4("127.0.0.1"), 11111}, dir_.path()));
    ASSERT_TRUE(gateway) << gateway.error();
    gateway_ = std::move(*gateway);
    state_->gateway = gateway_.get();
    raw_ = gateway::test::open_db(gateway::db::database_file_path(dir_.path()));
    ASSERT_TRUE(raw_);
  }
  void TearDown() override {
    raw_.reset();
    state_.reset();
    gateway_.reset();
    AsyncTest::TearDown();
  }

  // The envelope's text, or the rejection's.
  Expected<std::string, std::string> call(std::string name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    return run(desktop::CommandTable::application().call(std::move(name), parsed ? std::move(*parsed) : json::Value(), *state_));
  }

  // The envelope of a call that must answer.
  std::string answer(std::string name, std::string_view args) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply) << name << " " << args << ": " << reply.error();
    return reply ? *reply : std::string();
  }

  // The envelope of an answer, parsed (for answers whose member order is the
  // validation map's own).
  json::Value parsed_answer(std::string name, std::string_view args) {
    auto parsed = json::parse(answer(std::move(name), args));
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : json::Value();
  }

  // The `data` member of a successful answer.
  json::Value data(std::string name, std::string_view args) {
    auto envelope = parsed_answer(name, args);
    EXPECT_EQ(envelope["success"], true) << name << " " << args << ": " << envelope.dump();
    return envelope["data"];
  }

  // Saves a "stdio" server with one tool; its id.
  std::string save_stdio_server(std::string_view name) {
    auto saved = data("save_server", fmt::format(R"({{"request":{{"form":{{"name":{},"transport":"stdio",)"
                                                 R"("command":"run-it","discovered":{}}}}}}})",
                                                 json::Value(std::string(name)).dump(), kOneTool));
    return saved["id"].is_string() ? saved["id"].get<std::string>() : std::string();
  }

  void insert_client(const std::string& id, const std::string& name = "Client") {
    gateway::ClientRecord client{id, name, "Detected", "/tmp/config-" + id + ".json", 1000.0, 1000.0, std::nullopt};
    auto inserted = run(state_->gateway->db->insert_client(client));
    ASSERT_TRUE(inserted) << inserted.error();
  }

  // (event type, payload or "NULL") of every stored event, oldest first.
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : gateway::test::rows(*raw_, "SELECT event_type || '|' || ifnull(payload, 'NULL') "
                                                      "FROM system_events ORDER BY id")) {
      const auto bar = row.find('|');
      out.emplace_back(row.substr(0, bar), row.substr(bar + 1));
    }
    return out;
  }

  // Runs statements on the test's own connection.
  void sql(std::string_view statements) { gateway::test::exec(*raw_, statements); }

  // From now on every event insertion fails; everything else still works.
  void refuse_events() {
    sql("CREATE TRIGGER refuse_events BEFORE INSERT ON system_events "
        "BEGIN SELECT RAISE(ABORT, 'events are refused'); END");
  }

  // Runs `calls` with the commands' gateway reaching the same database file
  // through a pool whose only connection is taken
  // (gateway::test::exhausted_storage): every storage operation fails.
  template <class F>
  void without_free_connection(F calls) {
    auto busy = gateway::test::exhausted_storage(gateway::db::database_file_path(dir_.path()));
    ASSERT_TRUE(busy.db);
    const auto& gateway = *state_->gateway;
    gateway::QuillMeshGateway exhausted(gateway.addr, busy.db, std::make_unique<gateway::ProxyManager>(busy.db, busy.db),
                                        gateway.settings);
    auto state = std::make_unique<desktop::AppState>();
    state->gateway = &exhausted;
    std::swap(state_, state);
    calls();
    std::swap(state_, state);
  }

  // Runs `call` with `fault` in place (without_free_connection when it plants nothing).
  template <class F>
  std::string answer_with_fault(const StorageFault& fault, F call) {
    std::string reply;
    if (fault.plant.empty()) {
      without_free_connection([&] { reply = call(); });
    } else {
      sql(fault.plant);
      reply = call();
      sql(fault.unplant);
    }
    return reply;
  }

  // The failure's event: stored as `recorded`, or, when the call found no free
  // connection, lost and logged, since recording it needs a connection too.
  void expect_failure_event(log::CaptureSink& capture, bool no_connection, const Events& recorded) {
    if (no_connection) {
      EXPECT_TRUE(events().empty());
      EXPECT_EQ(capture.messages("system:db:event"),
                std::vector<std::string>{"Failed to add system event: " + std::string(gateway::test::kNoFreeConnection)});
    } else {
      EXPECT_EQ(events(), recorded);
    }
  }

  TempDir dir_;
  std::unique_ptr<gateway::QuillMeshGateway> gateway_;
  std::unique_ptr<desktop::AppState> state_ = std::make_unique<desktop::AppState>();
  std::unique_ptr<gateway::sqlite::Connection> raw_;
};

}  // namespace qm::test
