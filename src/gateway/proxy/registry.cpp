#include "gateway/proxy/registry.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::registry"

namespace {

// The naming rule; the caller holds the write lock.
template <class Item>
void insert_named(ProxyRegistry::NamedMap<Item>& map, std::string server_id, Item item) {
  std::optional<std::string> exposed_name;
  std::string key = item.name();
  if (map.contains(key)) {
    key = fmt::format("{}.{}", server_id, key);
    exposed_name = key;
  }
  map.insert_or_assign(std::move(key), RegistryEntry<Item>{std::move(item), std::move(server_id), std::move(exposed_name)});
}

template <class Map>
void erase_server(Map& map, const std::string& server_id) {
  std::erase_if(map, [&](const auto& entry) { return entry.second.server_id == server_id; });
}

template <class Item>
void replace_named(ProxyRegistry::NamedMap<Item>& map, const std::string& server_id, std::vector<Item> items) {
  erase_server(map, server_id);
  for (auto& item : items) insert_named(map, server_id, std::move(item));
}

void insert_resource(std::map<std::string, ResourceEntry>& map, std::string server_id, mcp::Resource resource) {
  std::string uri = resource.uri();
  map.insert_or_assign(std::move(uri), ResourceEntry{std::move(resource), std::move(server_id)});
}

template <class Item>
std::vector<Item> exposed_items(const ProxyRegistry::NamedMap<Item>& map) {
  std::vector<Item> items;
  items.reserve(map.size());
  for (const auto& [key, entry] : map) {
    items.push_back(entry.item);
    if (entry.exposed_name) items.back().set_name(*entry.exposed_name);
  }
  return items;
}

template <class Item>
std::optional<ResolvedItem> resolve_named(const ProxyRegistry::NamedMap<Item>& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return ResolvedItem{it->second.server_id, it->second.item.name()};
}

}  // namespace

async::Task<void> ProxyRegistry::add_server(ServerRecord record) {
  QM_INFO("system:registry", "Adding Server: {}", record.id);
  if (!record.discovered) co_return;
  auto& discovered = *record.discovered;
  auto guard = co_await lock_.write();
  for (auto& tool : discovered.tools) insert_named(tools_, record.id, std::move(tool));
  for (auto& resource : discovered.resources) insert_resource(resources_, record.id, std::move(resource));
  for (auto& resource_template : discovered.resource_templates)
    insert_named(resource_templates_, record.id, std::move(resource_template));
  for (auto& prompt : discovered.prompts) insert_named(prompts_, record.id, std::move(prompt));
}

async::Task<void> ProxyRegistry::add_tool(std::string server_id, mcp::Tool tool) {
  auto guard = co_await lock_.write();
  insert_named(tools_, std::move(server_id), std::move(tool));
}

async::Task<void> ProxyRegistry::add_prompt(std::string server_id, mcp::Prompt prompt) {
  auto guard = co_await lock_.write();
  insert_named(prompts_, std::move(server_id), std::move(prompt));
}

async::Task<void> ProxyRegistry::add_resource_template(std::string server_id, mcp::ResourceTemplate resource_template) {
  auto guard = co_await lock_.write();
  insert_named(resource_templates_, std::move(server_id), std::move(resource_template));
}

async::Task<void> ProxyRegistry::add_resource(std::string server_id, mcp::Resource resource) {
  auto guard = co_await lock_.write();
  insert_resource(resources_, std::move(server_id), std::move(resource));
}

async::Task<std::vector<mcp::Tool>> ProxyRegistry::list_tools() {
  auto guard = co_await lock_.read();
  co_return exposed_items(tools_);
}

async::Task<std::vector<mcp::Prompt>> ProxyRegistry::list_prompts() {
  auto guard = co_await lock_.read();
  co_return exposed_items(prompts_);
}

async::Task<std::vector<mcp::ResourceTemplate>> ProxyRegistry::list_resource_templates() {
  auto guard = co_await lock_.read();
  co_return exposed_items(resource_templates_);
}

async::Task<std::vector<mcp::Resource>> ProxyRegistry::list_resources() {
  auto guard = co_await lock_.read();
  std::vector<mcp::Resource> items;
  items.reserve(resources_.size());
  for (const auto& [uri, entry] : resources_) items.push_back(entry.item);
  co_return items;
}

async::Task<std::optional<ResolvedItem>> ProxyRegistry::resolve_tool(std::string name) {
  auto guard = co_await lock_.read();
  co_return resolve_named(tools_, name);
}

async::Task<std::optional<ResolvedItem>> ProxyRegistry::resolve_prompt(std::string name) {
  auto guard = co_await lock_.read();
  co_return resolve_named(prompts_, name);
}

async::Task<std::optional<std::string>> ProxyRegistry::resolve_resource(std::string uri) {
  auto guard = co_await lock_.read();
  auto it = resources_.find(uri);
  if (it == resources_.end()) co_return std::nullopt;
  co_return it->second.server_id;
}

async::Task<void> ProxyRegistry::refresh_server_tools(std::string server_id, std::vector<mcp::Tool> tools) {
  auto guard = co_await lock_.write();
  replace_named(tools_, server_id, std::move(tools));
}

async::Task<void> ProxyRegistry::refresh_server_prompts(std::string server_id, std::vector<mcp::Prompt> prompts) {
  auto guard = co_await lock_.write();
  replace_named(prompts_, server_id, std::move(prompts));
}

async::Task<void> ProxyRegistry::refresh_server_resource_templates(
    std::string server_id, std::vector<mcp::ResourceTemplate> resource_templates) {
  auto guard = co_await lock_.write();
  replace_named(resource_templates_, server_id, std::move(resource_templates));
}

async::Task<void> ProxyRegistry::replace_server_resources(std::string server_id, std::vector<mcp::Resource> resources) {
  auto guard = co_await lock_.write();
  erase_server(resources_, server_id);
  for (auto& resource : resources) insert_resource(resources_, server_id, std::move(resource));
}

}  // namespace qm::gateway
