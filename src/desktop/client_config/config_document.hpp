// A client's configuration file as a JSON value: strict reading of its bytes
// and the bridge entry `mcpServers.quillmesh`. Pure functions over values; the
// file itself is config_file.hpp's business. The text written back is
// json::to_pretty of the tree (members in byte order, two spaces per level).
#pragma once

#include "core/json/value.hpp"
#include "desktop/client_config/config_error.hpp"

#include <string_view>

namespace qm::desktop::client_config {

// The root member that holds the client's servers, and our member in it.
inline constexpr std::string_view kServersMember = "mcpServers";
inline constexpr std::string_view kEntryName = "quillmesh";

// The file's bytes as a tree of any shape. Bytes that are not UTF-8 fail with
// "Failed to read config file: stream did not contain valid UTF-8" (a UTF-16
// file among them); text that is not one strict RFC 8259 value (empty, a
// byte-order mark, comments, trailing commas, ...) with
// "Failed to parse config: {fault} at line {line} column {column}".
ConfigResult<json::Value> parse_client_config(std::string_view bytes);

// The bridge entry: exactly `args` ["--client-id", client_id], `autoApprove`
// [], `command` connector_path, `disabled` false and `env` {}. It passes no
// `--ws-url`: the bridge uses its default gateway address.
json::Value connector_entry(std::string_view client_id, std::string_view connector_path);

// install: a null root becomes an object, a missing or null `mcpServers`
// becomes an object, and `mcpServers.quillmesh` is set to connector_entry(),
// replacing whatever it held. A root that is not an object fails with "Failed
// to update config: the root is not an object", an `mcpServers` that is not an
// object with "Failed to update config: `mcpServers` is not an object"; the
// tree is then unchanged.
// !install: removes `mcpServers.quillmesh` when the root and `mcpServers` are
// objects (`mcpServers` stays, also empty); any other tree stays as it is.
// connector_path is not used. Never fails.
// Nothing else of the tree is touched. Returns whether the tree changed.
ConfigResult<bool> upsert_connector_entry(std::string_view client_id, json::Value& config,
                                          std::string_view connector_path, bool install);

}  // namespace qm::desktop::client_config
