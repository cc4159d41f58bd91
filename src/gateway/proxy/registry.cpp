/*
 * Merges what several upstream servers offer into four maps and leads a name or URI back to its
 * owner. Discovery results enter through add_server(); a later change drops one server's entries
 * of one kind and adds the new ones through the same insert helpers. An entry keeps the item as
 * its server named it, apart from the key it is offered under, so listing shows the key while
 * resolving returns the server's own name.
 */
#include "gateway/proxy/registry.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::proxy::registry"

namespace {

// The naming rule.
template <class Item>
void insert_named(ProxyRegistry::NamedMap<Item>& map, std::string server_id, Item item) {
  std::optional<std::string> exposed_name;
  // Copied before the item is moved into its entry below, since both the key and the clash test
  // need it.
  std::string key = item.name();
  if (map.contains(key)) {
    // With "search" taken, server "b" stores its own "search" as "b.search". The new key is not
    // tested again, so an entry already under "b.search" is replaced.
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
  // The old entries must go first, or they would clash with the new ones: server "a" refreshing
  // its own "search" would find that key taken and move to "a.search".
  erase_server(map, server_id);
  for (auto& item : items) insert_named(map, server_id, std::move(item));
}

void insert_resource(std::map<std::string, ResourceEntry>& map, std::string server_id, mcp::Resource resource) {
  std::string uri = resource.uri();
  // The last server to add a URI owns it, so erasing the earlier owner's entries later leaves this
  // one in place.
  map.insert_or_assign(std::move(uri), ResourceEntry{std::move(resource), std::move(server_id)});
}

template <class Item>
std::vector<Item> exposed_items(const ProxyRegistry::NamedMap<Item>& map) {
  std::vector<Item> items;
  items.reserve(map.size());
  for (const auto& [key, entry] : map) {
    items.push_back(entry.item);
    // Only the copy is renamed. The stored item keeps the server's name, which resolve_named() has
    // to return.
    if (entry.exposed_name) items.back().set_name(*entry.exposed_name);
  }
  return items;
}

template <class Item>
std::optional<ResolvedItem> resolve_named(const ProxyRegistry::NamedMap<Item>& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  // For the key "b.search" this gives server "b" and the name "search", the one that server knows.
  return ResolvedItem{it->second.server_id, it->second.item.name()};
}

}  // namespace

void ProxyRegistry::add_server(const std::string& server_id, std::optional<DiscoveredOnServer> discovered) {
  async::SequenceCheck::Scope scope(sequence_);
  QM_INFO("system:registry", "Adding Server: {}", server_id);
  // A server without stored discovery results is logged and adds no entries.
  if (!discovered) return;
  // Nothing is erased here, so adding a server a second time makes its names clash with its own
  // earlier entries.
  for (auto& tool : discovered->tools) insert_named(tools_, server_id, std::move(tool));
  for (auto& resource : discovered->resources) insert_resource(resources_, server_id, std::move(resource));
  for (auto& resource_template : discovered->resource_templates)
    insert_named(resource_templates_, server_id, std::move(resource_template));
  for (auto& prompt : discovered->prompts) insert_named(prompts_, server_id, std::move(prompt));
}

std::vector<mcp::Tool> ProxyRegistry::list_tools() const {
  async::SequenceCheck::Scope scope(sequence_);
  return exposed_items(tools_);
}

std::vector<mcp::Prompt> ProxyRegistry::list_prompts() const {
  async::SequenceCheck::Scope scope(sequence_);
  return exposed_items(prompts_);
}

std::vector<mcp::ResourceTemplate> ProxyRegistry::list_resource_templates() const {
  async::SequenceCheck::Scope scope(sequence_);
  return exposed_items(resource_templates_);
}

std::vector<mcp::Resource> ProxyRegistry::list_resources() const {
  async::SequenceCheck::Scope scope(sequence_);
  std::vector<mcp::Resource> items;
  items.reserve(resources_.size());
  for (const auto& [uri, entry] : resources_) items.push_back(entry.item);
  return items;
}

std::optional<ResolvedItem> ProxyRegistry::resolve_tool(const std::string& name) const {
  async::SequenceCheck::Scope scope(sequence_);
  return resolve_named(tools_, name);
}

std::optional<ResolvedItem> ProxyRegistry::resolve_prompt(const std::string& name) const {
  async::SequenceCheck::Scope scope(sequence_);
  return resolve_named(prompts_, name);
}

std::optional<std::string> ProxyRegistry::resolve_resource(const std::string& uri) const {
  async::SequenceCheck::Scope scope(sequence_);
  auto it = resources_.find(uri);
  if (it == resources_.end()) return std::nullopt;
  // The owner is enough: a URI is offered unchanged, so there is no other name to map back to.
  return it->second.server_id;
}

void ProxyRegistry::refresh_server_tools(const std::string& server_id, std::vector<mcp::Tool> tools) {
  async::SequenceCheck::Scope scope(sequence_);
  replace_named(tools_, server_id, std::move(tools));
}

void ProxyRegistry::refresh_server_prompts(const std::string& server_id, std::vector<mcp::Prompt> prompts) {
  async::SequenceCheck::Scope scope(sequence_);
  replace_named(prompts_, server_id, std::move(prompts));
}

void ProxyRegistry::refresh_server_resource_templates(const std::string& server_id,
                                                      std::vector<mcp::ResourceTemplate> resource_templates) {
  async::SequenceCheck::Scope scope(sequence_);
  replace_named(resource_templates_, server_id, std::move(resource_templates));
}

void ProxyRegistry::replace_server_resources(const std::string& server_id, std::vector<mcp::Resource> resources) {
  async::SequenceCheck::Scope scope(sequence_);
  erase_server(resources_, server_id);
  for (auto& resource : resources) insert_resource(resources_, server_id, std::move(resource));
}

}  // namespace qm::gateway
