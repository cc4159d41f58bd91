// The fixture of the client commands' tests through build/bin/qm_command: a
// temporary HOME with the paths of the Linux client templates, the
// program's data folder, and what the tests read back from its database.
#pragma once

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "desktop/client_config/client_config_test_support.hpp"
#include "desktop/tools/command_session.hpp"
#include "gateway/db/db_test_support.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::test {

namespace fs = std::filesystem;
using client_config::test::parsed;
using EventRows = std::vector<std::string>;  // "type|payload"

inline json::Value with_id(const std::string& id) { return json::Value::object({{"id", id}}); }

class ClientCommandsThroughQmCommand : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path claude() const { return home() / ".config" / "Claude" / "claude_desktop_config.json"; }
  fs::path cline() const {
    return home() / ".config" / "Code" / "User" / "globalStorage" / "saoudrizwan.claude-dev" / "settings" /
           "cline_mcp_settings.json";
  }
  fs::path cline_insiders() const {
    return home() / ".config" / "Code - Insiders" / "User" / "globalStorage" / "saoudrizwan.claude-dev" /
           "settings" / "cline_mcp_settings.json";
  }
  fs::path roo() const {
    return home() / ".config" / "Code" / "User" / "globalStorage" / "rooveterinaryinc.roo-cline" / "settings" /
           "mcp_settings.json";
  }
  // Where the program looks for the bridge: beside its own executable.
  std::string connector() const {
    return (fs::canonical(qm::test::program("qm_command")).parent_path() / "qm_connector").string();
  }

  SessionOptions options() const { return {data(), {{"HOME", home().string()}}}; }

  // Every row of a query on the program's database.
  std::vector<std::string> stored(std::string_view sql) const {
    auto connection = gateway::test::open_db(data() / "database" / "gateway.db");
    return connection ? gateway::test::rows(*connection, sql) : std::vector<std::string>{};
  }
  void execute(std::string_view sql) const {
    auto connection = gateway::test::open_db(data() / "database" / "gateway.db");
    ASSERT_TRUE(connection);
    gateway::test::exec(*connection, sql);
  }
  EventRows events() const { return stored("SELECT event_type, payload FROM system_events ORDER BY id"); }
  std::string status_of(const std::string& id) const {
    auto found = stored("SELECT status FROM clients WHERE id = '" + id + "'");
    return found.size() == 1 ? found[0] : "(no client)";
  }

  // Detects the Claude Desktop file, which must exist: its client's id.
  std::string detect_claude(CommandSession& session) const {
    const json::Value clients = session.data("scan_clients")["clients"];
    for (const auto& client : clients) {
      if (client["configPath"] == claude().string()) return client["id"].get<std::string>();
    }
    ADD_FAILURE() << "Claude Desktop was not detected";
    return {};
  }

  json::Value entry(const std::string& id) const {
    return json::Value::object({{"args", json::Value::array({"--client-id", id})},
                                {"autoApprove", json::Value::array()},
                                {"command", connector()},
                                {"disabled", false},
                                {"env", json::Value::object()}});
  }
  static std::string event(std::string_view type, const json::Value& payload) {
    return std::string(type) + "|" + json::to_compact(payload);
  }
  static json::Value success() { return parsed(R"({"success":true,"data":null})"); }

  qm::test::TempDir dir_;
};

}  // namespace qm::desktop::test
