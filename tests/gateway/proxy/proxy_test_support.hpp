// Shared pieces of the proxy tests: a runtime to drive coroutines from the
// test thread, MCP items built from a few members, and compact JSON text.
#pragma once

#include "core/async/runtime.hpp"
#include "support/async_test.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "gateway/model/server_record.hpp"
#include "mcp/model/items.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::gateway::test {

using qm::test::run;
inline async::Runtime& runtime() { return qm::test::test_runtime(); }

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error(value.error().to_string());
  return std::move(*value);
}

inline std::string compact(const json::Value& value) { return json::to_compact(value); }

inline mcp::Tool tool(std::string name, std::string_view extra = "") {
  auto text = R"({"inputSchema":{"type":"object"},"name":")" + name + "\"" + std::string(extra) + "}";
  return *mcp::Tool::from_json(parse(text));
}

inline mcp::Prompt prompt(std::string name) { return *mcp::Prompt::from_json(json::Value{{"name", std::move(name)}}); }

inline mcp::Resource resource(std::string uri, std::string name = "r") {
  return *mcp::Resource::from_json(json::Value{{"name", std::move(name)}, {"uri", std::move(uri)}});
}

inline mcp::ResourceTemplate resource_template(std::string name, std::string uri_template) {
  return *mcp::ResourceTemplate::from_json(
      json::Value{{"name", std::move(name)}, {"uriTemplate", std::move(uri_template)}});
}

// A stored record with the given discovery results (none when all are empty
// and `discovered` is false).
inline ServerRecord record(std::string id, std::vector<mcp::Tool> tools = {}, std::vector<mcp::Prompt> prompts = {},
                           std::vector<mcp::Resource> resources = {},
                           std::vector<mcp::ResourceTemplate> templates = {}, bool discovered = true) {
  ServerRecord server;
  server.id = std::move(id);
  server.name = server.id;
  server.transport = "stdio";
  if (discovered)
    server.discovered = DiscoveredOnServer{std::move(tools), std::move(prompts), std::move(resources),
                                           std::move(templates), {}};
  return server;
}

// The compact JSON of a list of items, in list order.
template <class Item>
std::string items_text(const std::vector<Item>& items) {
  return compact(mcp::items_to_json(items));
}

}  // namespace qm::gateway::test
