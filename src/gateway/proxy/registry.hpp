// The merged catalogue of one connection proxy: the tools, prompts, resources
// and resource templates of all its servers, each offered under its exposed
// name, and the way back from an exposed name to the owning server and the
// name that server gave the item.
//
// Naming rule: an item keeps its own name unless that name is already a key
// of its map when the item is added; then it is stored and offered as
// "{server_id}.{name}". Resources are keyed by their URI, and a later add of a
// URI replaces the earlier entry whoever owns it. Keys compare as exact bytes.
// Lists come in key order, which clients must not rely on.
//
// One read-write lock guards the four maps: lists and lookups share it, every
// change (one add, a server's whole refresh of one kind) holds it exclusively,
// so a reader never sees a refresh half done.
#pragma once

#include "core/async/rwlock.hpp"
#include "core/async/runtime.hpp"
#include "gateway/model/server_record.hpp"
#include "mcp/model/items.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

template <class Item>
struct RegistryEntry {
  Item item;                                // as the server listed it, with its own name
  std::string server_id;                    // the owning record's id
  std::optional<std::string> exposed_name;  // set when stored under a prefixed key
};

struct ResourceEntry {
  mcp::Resource item;
  std::string server_id;
};

// The owner of an exposed tool or prompt and the name its server gave it.
struct ResolvedItem {
  std::string server_id;
  std::string name;

  friend bool operator==(const ResolvedItem&, const ResolvedItem&) = default;
};

class ProxyRegistry {
 public:
  ProxyRegistry() = default;
  ProxyRegistry(const ProxyRegistry&) = delete;
  ProxyRegistry& operator=(const ProxyRegistry&) = delete;

  // Registers the record's stored discovery results, each list in its stored
  // order: tools, resources, resource templates, prompts.
  async::Task<void> add_server(ServerRecord record);

  async::Task<void> add_tool(std::string server_id, mcp::Tool tool);
  async::Task<void> add_prompt(std::string server_id, mcp::Prompt prompt);
  async::Task<void> add_resource_template(std::string server_id, mcp::ResourceTemplate resource_template);
  async::Task<void> add_resource(std::string server_id, mcp::Resource resource);

  // Copies of every item, tools, prompts and templates under their exposed names.
  async::Task<std::vector<mcp::Tool>> list_tools();
  async::Task<std::vector<mcp::Prompt>> list_prompts();
  async::Task<std::vector<mcp::ResourceTemplate>> list_resource_templates();
  async::Task<std::vector<mcp::Resource>> list_resources();

  async::Task<std::optional<ResolvedItem>> resolve_tool(std::string name);
  async::Task<std::optional<ResolvedItem>> resolve_prompt(std::string name);
  // The server id that owns `uri`.
  async::Task<std::optional<std::string>> resolve_resource(std::string uri);

  // Replace every item of one kind that `server_id` owns by `items`, named by
  // the rule above in list order, in one exclusive hold of the lock. Entries
  // of other servers keep their keys.
  async::Task<void> refresh_server_tools(std::string server_id, std::vector<mcp::Tool> tools);
  async::Task<void> refresh_server_prompts(std::string server_id, std::vector<mcp::Prompt> prompts);
  async::Task<void> refresh_server_resource_templates(std::string server_id,
                                                      std::vector<mcp::ResourceTemplate> resource_templates);
  async::Task<void> replace_server_resources(std::string server_id, std::vector<mcp::Resource> resources);

  template <class Item>
  using NamedMap = std::map<std::string, RegistryEntry<Item>>;

 private:
  async::RwLock lock_;
  std::map<std::string, ResourceEntry> resources_;
  NamedMap<mcp::ResourceTemplate> resource_templates_;
  NamedMap<mcp::Tool> tools_;
  NamedMap<mcp::Prompt> prompts_;
};

}  // namespace qm::gateway
