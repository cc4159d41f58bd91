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
// The registry belongs to its proxy's one sequence (the gateway's I/O
// thread): every member runs to its end without waiting, so no lock guards
// the maps and no reader can see a refresh half done. Debug builds assert
// that no two calls overlap.
#pragma once

#include "core/async/sequence_check.hpp"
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

  // Registers a server's stored discovery results, each list in its stored
  // order: tools, resources, resource templates, prompts.
  void add_server(const std::string& server_id, std::optional<DiscoveredOnServer> discovered);
  void add_server(const ServerRecord& record) { add_server(record.id, record.discovered); }

  // Copies of every item, tools, prompts and templates under their exposed names.
  std::vector<mcp::Tool> list_tools() const;
  std::vector<mcp::Prompt> list_prompts() const;
  std::vector<mcp::ResourceTemplate> list_resource_templates() const;
  std::vector<mcp::Resource> list_resources() const;

  std::optional<ResolvedItem> resolve_tool(const std::string& name) const;
  std::optional<ResolvedItem> resolve_prompt(const std::string& name) const;
  // The server id that owns `uri`.
  std::optional<std::string> resolve_resource(const std::string& uri) const;

  // Replace every item of one kind that `server_id` owns by `items`, named by
  // the rule above in list order. Entries of other servers keep their keys.
  void refresh_server_tools(const std::string& server_id, std::vector<mcp::Tool> tools);
  void refresh_server_prompts(const std::string& server_id, std::vector<mcp::Prompt> prompts);
  void refresh_server_resource_templates(const std::string& server_id,
                                         std::vector<mcp::ResourceTemplate> resource_templates);
  void replace_server_resources(const std::string& server_id, std::vector<mcp::Resource> resources);

  template <class Item>
  using NamedMap = std::map<std::string, RegistryEntry<Item>>;

 private:
  async::SequenceCheck sequence_;
  std::map<std::string, ResourceEntry> resources_;
  NamedMap<mcp::ResourceTemplate> resource_templates_;
  NamedMap<mcp::Tool> tools_;
  NamedMap<mcp::Prompt> prompts_;
};

}  // namespace qm::gateway
