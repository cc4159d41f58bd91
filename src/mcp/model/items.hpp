// The MCP item types a server lists: tools, prompts, resources and resource
// templates. Each keeps the whole object it was read from, unknown members
// included, so that it can be handed on unchanged; reading checks the
// schema's required members and the types of the known ones.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qm::mcp {

// An MCP object held as received.
class JsonItem {
 public:
  const json::Value& json() const { return value_; }
  json::Value to_json() const { return value_; }
  json::Value take_json() && { return std::move(value_); }

  friend bool operator==(const JsonItem&, const JsonItem&) = default;

 protected:
  explicit JsonItem(json::Value value) : value_(std::move(value)) {}
  // A member the reader made sure is a string.
  const std::string& text(const char* key) const { return value_.at(key).get_ref<const std::string&>(); }
  void set_text(const char* key, std::string text) { value_[key] = std::move(text); }

  json::Value value_;
};

// name, inputSchema (object); optional title, description, outputSchema,
// annotations, icons, _meta.
class Tool : public JsonItem {
 public:
  static Expected<Tool, std::string> from_json(json::Value value);
  const std::string& name() const { return text("name"); }
  void set_name(std::string name) { set_text("name", std::move(name)); }

 private:
  using JsonItem::JsonItem;
};

// name; optional title, description, arguments [{name, title, description,
// required}], icons, _meta.
class Prompt : public JsonItem {
 public:
  static Expected<Prompt, std::string> from_json(json::Value value);
  const std::string& name() const { return text("name"); }
  void set_name(std::string name) { set_text("name", std::move(name)); }

 private:
  using JsonItem::JsonItem;
};

// uri, name; optional title, description, mimeType, size, annotations,
// icons, _meta.
class Resource : public JsonItem {
 public:
  static Expected<Resource, std::string> from_json(json::Value value);
  const std::string& uri() const { return text("uri"); }
  const std::string& name() const { return text("name"); }

 private:
  using JsonItem::JsonItem;
};

// uriTemplate, name; optional title, description, mimeType, annotations,
// icons, _meta.
class ResourceTemplate : public JsonItem {
 public:
  static Expected<ResourceTemplate, std::string> from_json(json::Value value);
  const std::string& uri_template() const { return text("uriTemplate"); }
  const std::string& name() const { return text("name"); }
  void set_name(std::string name) { set_text("name", std::move(name)); }

 private:
  using JsonItem::JsonItem;
};

// A JSON array of items, read in order; the first faulty element ends it.
template <class T>
Expected<std::vector<T>, std::string> items_from_json(json::Value array);

extern template Expected<std::vector<Tool>, std::string> items_from_json<Tool>(json::Value);
extern template Expected<std::vector<Prompt>, std::string> items_from_json<Prompt>(json::Value);
extern template Expected<std::vector<Resource>, std::string> items_from_json<Resource>(json::Value);
extern template Expected<std::vector<ResourceTemplate>, std::string> items_from_json<ResourceTemplate>(json::Value);

// The items as one JSON array, in order.
template <class T>
json::Value items_to_json(const std::vector<T>& items) {
  json::Value array = json::Value::array();
  for (const auto& item : items) array.push_back(item.json());
  return array;
}

// The same, moving each item's object into the array.
template <class T>
json::Value items_to_json(std::vector<T>&& items) {
  json::Value array = json::Value::array();
  array.get_ref<json::Array&>().reserve(items.size());
  for (auto& item : items) array.push_back(std::move(item).take_json());
  return array;
}

}  // namespace qm::mcp
