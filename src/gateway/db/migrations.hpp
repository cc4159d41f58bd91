// The migration set built into the program from db/migrations/*.sql: for
// each version a down record and an up record, ordered by version.
#pragma once

#include "core/crypto.hpp"
#include "gateway/db/sqlite/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway::db {

enum class MigrationKind { Up, Down };

// Work of an up migration that SQL cannot do (such as rewriting stored JSON
// into one form), run right after its text in the same transaction: applied
// and recorded together with it, so it runs once.
using MigrationStep = sqlite::DbResult<void> (*)(sqlite::Connection& connection);

struct Migration {
  std::int64_t version = 0;
  std::string description;  // from the file name, underscores as blanks
  MigrationKind kind = MigrationKind::Up;
  std::string_view sql;     // the file's exact bytes
  Sha384Digest checksum{};  // SHA-384 of `sql`
  bool no_transaction = false;
  MigrationStep step = nullptr;  // an up record's own work, if any
};

// Parsed once, on first use, with each up record's step.
const std::vector<Migration>& embedded_migrations();

// One record from a file name "<version>_<description>.<up|down>.sql" and its
// text; false when the name has another form.
bool parse_migration(std::string_view file_name, std::string_view sql, Migration& out);

namespace detail {
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace qm::gateway::db
