// Reading and rewriting a client's configuration file. Blocking calls: run
// them on a BlockingPool, never on an I/O thread, and hold the path's lock of
// ConfigFileLocks around a read, edit and write of one file.
//
// Nothing at the path means "no such file" or "not a directory" (ENOENT,
// ENOTDIR), a dangling link included. Any other failure to look at the path
// is an error, and nothing is touched. A path that is, or links to, something
// other than a regular file (a folder, a pipe, a device) is refused.
//
// A rewrite never leaves a half-written file: the new text goes into a
// temporary file in the target's folder, which is flushed to disk and renamed
// over the target; then the folder is flushed. The target keeps its
// permission bits and, where the process may set it, its owner; a new file
// gets 0600. A symbolic link is followed to its final target, which is
// replaced; the link stays. On a failure before the rename the temporary file
// is removed and the target is byte for byte as it was. Only a failure to
// flush the folder comes after the rename: it is reported, and the new text
// is then in place.
//
// Error texts name the operating system's fault, never the file's content.
#pragma once

#include "core/json/value.hpp"
#include "desktop/client_config/config_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::client_config {

// The file's bytes, or nullopt when nothing is at the path. Fails with "Failed
// to read config file: {os error}" (or "... not a regular file").
ConfigResult<std::optional<std::string>> read_config_bytes(const std::string& config_path);

// Replaces the file's content with `text` as above, creating the missing
// folders above the target first (they stay when a later step fails). Fails
// with "Failed to create directory: {os error}" or "Failed to write config
// file: {os error}" (or "... not a regular file"). A file that the process
// may not write is refused as the operating system would refuse opening it.
ConfigResult<void> write_config_text(const std::string& config_path, std::string_view text);

// The file's tree (parse_client_config); an empty object when nothing is at the path.
ConfigResult<json::Value> read_client_config(const std::string& config_path);

// write_config_text of the tree in the pretty form (json::to_pretty).
ConfigResult<void> write_client_config(const std::string& config_path, const json::Value& config);

}  // namespace qm::desktop::client_config
