/*
 * Validates the tools, prompts, resources and resource templates that a server lists, and wraps
 * each accepted JSON value in its type. A table of member rules per type drives a shared checker,
 * and the value itself is kept whole, so members without a rule stay in it. Lists are converted
 * element by element through the same from_json functions, and one bad element fails the list.
 */
#include "mcp/model/items.hpp"

#include "mcp/model/member_check.hpp"

namespace qm::mcp {

namespace {

using detail::MemberRule;
using enum detail::MemberType;

constexpr MemberRule kToolRules[] = {
    {"name", String, true},   {"title", String},       {"description", String}, {"inputSchema", Object, true},
    {"outputSchema", Object}, {"annotations", Object}, {"icons", Array},        {"_meta", Object},
};

constexpr MemberRule kPromptArgumentRules[] = {
    {"name", String, true},
    {"title", String},
    {"description", String},
    {"required", Boolean},
};

// "arguments" is the one member here with nested rules, which describe a single prompt argument;
// icons are held to being an array, with no rules for their elements.
constexpr MemberRule kPromptRules[] = {
    {"name", String, true},  {"title", String},
    {"description", String}, {"arguments", Array, false, kPromptArgumentRules, "PromptArgument"},
    {"icons", Array},        {"_meta", Object},
};

constexpr MemberRule kResourceRules[] = {
    {"uri", String, true}, {"name", String, true},  {"title", String}, {"description", String}, {"mimeType", String},
    {"size", Unsigned},    {"annotations", Object}, {"icons", Array},  {"_meta", Object},
};

constexpr MemberRule kResourceTemplateRules[] = {
    {"uriTemplate", String, true}, {"name", String, true},  {"title", String}, {"description", String},
    {"mimeType", String},          {"annotations", Object}, {"icons", Array},  {"_meta", Object},
};

}  // namespace

Expected<Tool, std::string> Tool::from_json(json::Value value) {
  // The check runs on the value while it is still intact; it is moved into the Tool only after
  // passing. The other from_json functions below follow the same steps.
  if (auto fault = detail::check_members(value, "Tool", kToolRules)) return unexpected(std::move(*fault));
  return Tool(std::move(value));
}

Expected<Prompt, std::string> Prompt::from_json(json::Value value) {
  if (auto fault = detail::check_members(value, "Prompt", kPromptRules)) return unexpected(std::move(*fault));
  return Prompt(std::move(value));
}

Expected<Resource, std::string> Resource::from_json(json::Value value) {
  if (auto fault = detail::check_members(value, "Resource", kResourceRules))
    return unexpected(std::move(*fault));
  return Resource(std::move(value));
}

Expected<ResourceTemplate, std::string> ResourceTemplate::from_json(json::Value value) {
  if (auto fault = detail::check_members(value, "ResourceTemplate", kResourceTemplateRules))
    return unexpected(std::move(*fault));
  return ResourceTemplate(std::move(value));
}

template <class T>
Expected<std::vector<T>, std::string> items_from_json(json::Value array) {
  // Tested first because the loop below expects an array. An empty array gives an empty vector.
  if (auto fault = detail::check_type(array, detail::MemberType::Array)) return unexpected(std::move(*fault));
  std::vector<T> items;
  items.reserve(array.size());
  for (auto& element : array) {
    auto item = T::from_json(std::move(element));
    // The first fault ends the conversion and drops the items built so far: if the second of three
    // tools has no name, the caller gets that error and the third is never looked at.
    if (!item) return unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A new item type needs its own line.
template Expected<std::vector<Tool>, std::string> items_from_json<Tool>(json::Value);
template Expected<std::vector<Prompt>, std::string> items_from_json<Prompt>(json::Value);
template Expected<std::vector<Resource>, std::string> items_from_json<Resource>(json::Value);
template Expected<std::vector<ResourceTemplate>, std::string> items_from_json<ResourceTemplate>(json::Value);

}  // namespace qm::mcp
