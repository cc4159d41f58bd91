// The interface's files, built into the program: each file stored as one
// Brotli stream, with the script hash-sources of the content security policy.
//
// The table is generated at build time from the interface's build output
// (tools/embed_interface.cpp): every file becomes one entry keyed by its path
// below that folder, with a leading "/" ("/index.html", "/assets/app.js").
// The global hash-sources are those of every JavaScript file, in path order;
// a page's own are those of its inline scripts, in document order.
//
// Immutable; any thread may use it without locking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::shell {

struct EmbeddedFile {
  std::string_view path;
  std::string_view brotli;  // one complete Brotli stream
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hash_sources;
};

// What the generator writes. REQUIRES: `files` and `pages` sorted by path.
struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;
};

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(const EmbeddedTable& table) : table_(table) {}

  // The decoded file at exactly `path` (every byte compared, no
  // normalisation); nothing for any other path or when its stream does not
  // decode completely. Decodes on every call.
  std::optional<std::string> find_file(std::string_view path) const;

  // Every entry in storage (path) order.
  std::span<const EmbeddedFile> list_files() const { return table_.files; }

  // The global hash-sources, then those of `page` when it has any.
  std::vector<std::string_view> csp_sources_for(std::string_view page) const;

 private:
  EmbeddedTable table_;
};

// The stream decoded whole, or nothing when it is cut short or corrupt.
std::optional<std::string> brotli_decode(std::string_view stream);

// The table built into this program (generated).
const EmbeddedTable& interface_files();

}  // namespace qm::desktop::shell
