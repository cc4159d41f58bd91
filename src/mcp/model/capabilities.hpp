// The capabilities an MCP server declares in its initialize result.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>

namespace qm::json {
class Writer;
}

namespace qm::mcp {

struct ServerCapabilities {
  struct Prompts {
    std::optional<bool> list_changed;
    friend bool operator==(const Prompts&, const Prompts&) = default;
  };
  struct Resources {
    std::optional<bool> subscribe;
    std::optional<bool> list_changed;
    friend bool operator==(const Resources&, const Resources&) = default;
  };
  struct Tools {
    std::optional<bool> list_changed;
    friend bool operator==(const Tools&, const Tools&) = default;
  };

  // Absent: not declared. The free-form ones keep their objects as received.
  std::optional<json::Object> experimental;  // capability name -> object
  std::optional<json::Object> extensions;    // extension name -> object
  std::optional<json::Object> logging;
  std::optional<json::Object> completions;
  std::optional<Prompts> prompts;
  std::optional<Resources> resources;
  std::optional<Tools> tools;

  // Unknown members are ignored; null reads as not declared.
  static Expected<ServerCapabilities, std::string> from_json(const json::Value& value);

  // The object with its members in the order above, undeclared ones left out.
  void write(json::Writer& writer) const;
  json::Value to_json() const;

  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

}  // namespace qm::mcp
