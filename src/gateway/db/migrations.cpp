/*
 * Turns the embedded SQL files into one sorted list of records, built once and kept for the life
 * of the program. For each file parse_migration takes version, description and kind from the name
 * and hashes the text; step_of then attaches the program's own work to an up record by its
 * version. A name that does not parse ends the program.
 */
#include "gateway/db/migrations.hpp"

#include "gateway/db/stored_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>

namespace qm::gateway::db {

namespace {

// The up migrations whose text is followed by work of the program's own.
struct StepOf {
  std::int64_t version;
  MigrationStep step;
};
// A step is found by version alone, so an entry must carry exactly the number that begins its up
// file's name.
constexpr StepOf kSteps[] = {
    {20260920000000, store_discovery_in_one_form},
};

MigrationStep step_of(const Migration& migration) {
  if (migration.kind != MigrationKind::Up) return nullptr;
  for (const auto& [version, step] : kSteps) {
    if (version == migration.version) return step;
  }
  return nullptr;
}

}  // namespace

// "12_add_index.up.sql" gives version 12, description "add index" and kind Up. `out` is written
// only on success, and its `sql` is a view, so the text passed in must outlive the record.
bool parse_migration(std::string_view file_name, std::string_view sql, Migration& out) {
  constexpr std::string_view kSuffix = ".sql";
  if (!file_name.ends_with(kSuffix)) return false;
  std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  MigrationKind kind;
  if (stem.ends_with(".up")) {
    kind = MigrationKind::Up;
    stem.remove_suffix(3);
  } else if (stem.ends_with(".down")) {
    kind = MigrationKind::Down;
    stem.remove_suffix(5);
  } else {
    return false;
  }
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return false;
  std::int64_t version = 0;
  const auto digits = stem.substr(0, underscore);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // from_chars stops at the first character that is no digit, so "12a_x" parses as 12 and is
  // caught only by the check of `end`. A number too large for 64 bits is caught by `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  std::string description(stem.substr(underscore + 1));
  std::replace(description.begin(), description.end(), '_', ' ');
  out = Migration{version, std::move(description), kind, sql, sha384(sql), false};
  return true;
}

const std::vector<Migration>& embedded_migrations() {
  static const std::vector<Migration> set = [] {
    std::vector<Migration> migrations;
    for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
      const auto& file = detail::kEmbeddedFiles[i];
      Migration migration;
      const std::string_view sql(reinterpret_cast<const char*>(file.data), file.size);
      if (!parse_migration(file.name, sql, migration)) {
        // A build-time mistake: the build only embeds files of that form.
        std::fprintf(stderr, "malformed migration file name: %s\n", file.name);
        std::abort();
      }
      migration.step = step_of(migration);
      migrations.push_back(std::move(migration));
    }
    // Within one version the down record comes before the up record.
    std::stable_sort(migrations.begin(), migrations.end(), [](const Migration& a, const Migration& b) {
      if (a.version != b.version) return a.version < b.version;
      return a.kind == MigrationKind::Down && b.kind == MigrationKind::Up;
    });
    return migrations;
  }();
  return set;
}

}  // namespace qm::gateway::db
