/*
 * Reads a server's declared capabilities from JSON and writes them back. Reading first checks the
 * whole value against the rule tables, then copies the members into optionals, with null treated
 * like an absent member. Both output forms go through one intermediate list of declared members,
 * so the streaming writer and the Value builder agree on what is included. A new capability needs
 * a rule, a line in the reader and a line in that list.
 */
#include "mcp/model/capabilities.hpp"

#include "core/json/writer.hpp"
#include "mcp/model/member_check.hpp"

#include <utility>
#include <vector>

namespace qm::mcp {

namespace {

using detail::MemberRule;
using enum detail::MemberType;

constexpr MemberRule kPromptsRules[] = {{"listChanged", Boolean}};
constexpr MemberRule kResourcesRules[] = {{"subscribe", Boolean}, {"listChanged", Boolean}};
constexpr MemberRule kToolsRules[] = {{"listChanged", Boolean}};
// The last three entries carry nested rules for their flags, which are later read as booleans
// without another type test. The first four are free-form, so their contents have no rules here.
constexpr MemberRule kCapabilityRules[] = {
    {"experimental", ObjectMap},
    {"extensions", ObjectMap},
    {"logging", Object},
    {"completions", Object},
    {"prompts", Object, false, kPromptsRules, "PromptsCapability"},
    {"resources", Object, false, kResourcesRules, "ResourcesCapability"},
    {"tools", Object, false, kToolsRules, "ToolsCapability"},
};

// A member that was declared: neither absent nor null.
const json::Value* declared(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  // The pointer refers into the object passed in and is valid only while that object lives
  // unchanged.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<bool> flag(const json::Value& object, const char* key) {
  const auto* value = declared(object, key);
  // The type is not tested here: callers must have run check_members first, so that a value that
  // is present is known to be a boolean.
  return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<json::Object> free_form(const json::Value& object, const char* key) {
  const auto* value = declared(object, key);
  return value ? std::optional<json::Object>(value->get<json::Object>()) : std::nullopt;
}

// One declared capability: a free-form object, or an object of flags in
// their declaration order.
struct Member {
  const char* key;
  // Non-null selects the free-form kind, and flags then stays empty. It points into the
  // ServerCapabilities being listed, so a Member must not outlive that object.
  const json::Object* object = nullptr;
  std::vector<std::pair<const char*, bool>> flags;
};

std::vector<Member> declared_members(const ServerCapabilities& caps) {
  std::vector<Member> members;
  auto add_object = [&](const char* key, const std::optional<json::Object>& object) {
    if (object) members.push_back({key, &*object, {}});
  };
  auto add_flags = [&](const char* key, std::initializer_list<std::pair<const char*, std::optional<bool>>> flags) {
    Member member{key};
    for (const auto& [name, value] : flags)
      if (value) member.flags.emplace_back(name, *value);
    // Added even when no flag was set: a declared capability without flags is written as {}, which
    // differs from one that was not declared.
    members.push_back(std::move(member));
  };
  // The order of these calls is the order in which write puts out the members.
  add_object("experimental", caps.experimental);
  add_object("extensions", caps.extensions);
  add_object("logging", caps.logging);
  add_object("completions", caps.completions);
  if (caps.prompts) add_flags("prompts", {{"listChanged", caps.prompts->list_changed}});
  if (caps.resources)
    add_flags("resources", {{"subscribe", caps.resources->subscribe}, {"listChanged", caps.resources->list_changed}});
  if (caps.tools) add_flags("tools", {{"listChanged", caps.tools->list_changed}});
  return members;
}

}  // namespace

Expected<ServerCapabilities, std::string> ServerCapabilities::from_json(const json::Value& value) {
  // Must come before the reads below, which assume the types that the rules have established.
  if (auto fault = detail::check_members(value, "ServerCapabilities", kCapabilityRules))
    return unexpected(std::move(*fault));
  ServerCapabilities caps;
  caps.experimental = free_form(value, "experimental");
  caps.extensions = free_form(value, "extensions");
  caps.logging = free_form(value, "logging");
  caps.completions = free_form(value, "completions");
  // {"prompts":{}} gives a Prompts whose flag is unset, while {"prompts":null} leaves caps.prompts
  // empty.
  if (const auto* v = declared(value, "prompts")) caps.prompts = Prompts{flag(*v, "listChanged")};
  if (const auto* v = declared(value, "resources"))
    caps.resources = Resources{flag(*v, "subscribe"), flag(*v, "listChanged")};
  if (const auto* v = declared(value, "tools")) caps.tools = Tools{flag(*v, "listChanged")};
  return caps;
}

void ServerCapabilities::write(json::Writer& writer) const {
  writer.begin_object();
  for (const auto& member : declared_members(*this)) {
    writer.key(member.key);
    if (member.object) {
      writer.value(json::Value(*member.object));
      continue;
    }
    writer.begin_object();
    for (const auto& [name, value] : member.flags) writer.key(name).boolean(value);
    writer.end_object();
  }
  writer.end_object();
}

json::Value ServerCapabilities::to_json() const {
  // Starts as an object so that a server with no capabilities gives {} and not null.
  json::Value out = json::Value::object();
  for (const auto& member : declared_members(*this)) {
    json::Value& slot = out[member.key];
    if (member.object) {
      slot = *member.object;
      continue;
    }
    // Set before the flags are added, so that a capability without flags also comes out as {}.
    slot = json::Value::object();
    for (const auto& [name, value] : member.flags) slot[name] = value;
  }
  return out;
}

}  // namespace qm::mcp
