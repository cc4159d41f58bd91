/*
 * Holds the migrations built into the program against a recorded table, and checks the parser that
 * turns a file name and a text into a migration. One test looks up each table row in the embedded
 * set by version and kind, and another walks the set and the table side by side by index, so the
 * order of the rows matters as much as their content. Their sizes must also agree, so a new
 * migration fails here until its two rows are added. No database is opened: the tests see only
 * texts, digests and parsed fields.
 */
#include "gateway/db/migrations.hpp"

#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::gateway::db {
namespace {

// Version and kind together identify a row, since each version occurs twice: once for the down
// text and once for the up text.
struct Golden {
  std::int64_t version;
  MigrationKind kind;
  const char* description;
  // Lower-case hex, 96 digits for the 48 bytes of a SHA-384 digest. It is compared as text with
  // the result of hex_lower, so upper-case digits would not match.
  const char* sha384;
};

// The recorded checksum of every shipped text. A database that applied a
// text records its digest, so a text changed in any byte (a line end
// included) makes every such database refuse to start: never update a row
// here, add a new migration instead.
constexpr Golden kGolden[] = {
    {20250411062900, MigrationKind::Down, "consolidated schema",
     "c478ba2f768e48e710c883cfafce424b52016e56d0694abc58a895cd5e42daf599d8dfd84d9bbc8131fe6b47ee033046"},
    {20250411062900, MigrationKind::Up, "consolidated schema",
     "102f83b6c06067b2bfb294e391b4e6fc90a01fbafcca534786bc1d50ffb2f67ff68bf44da47f9a14d5fbbe87d4f14d51"},
    {20250412080004, MigrationKind::Down, "add system events",
     "9d077d6e41acec40c3c018d94029a035f3d0625edd754e9185f82ebe9aa2d7ee8806d7ae2c8b1ae585f00fa7aaa40641"},
    {20250412080004, MigrationKind::Up, "add system events",
     "e776a9bd3a3508a5ecc45817704e8f057a80bdd469ebcfb146be9264ddbb9c4e60fd1ca941b8a30f8f21c1a6dba9c8a1"},
    {20250416194353, MigrationKind::Down, "remove theme setting",
     "1bb806a078caa09457af0ffc380ceb8a87f8a2ff5577335eeb6b8131ec0bd4f9bcf48d5b9bf6514f04a25c46e0e650a2"},
    {20250416194353, MigrationKind::Up, "remove theme setting",
     "9a721942c537c229b402f4a3a4817653f90435057106bc5a67d66547f2d8debae18f913f868c2372f54477bac67771ad"},
    {20250419124900, MigrationKind::Down, "add oauth fields",
     "f72787af8c4078db108d6f0bba74d5fb8de7952f0da8c5f7b992e99e004e2e1d919a3434b3c99f785c76d7b71fe23e37"},
    {20250419124900, MigrationKind::Up, "add oauth fields",
     "6b92dfe00c3f63e7b73a0b7fc1050c8c4725f3954213412afff9e82f91020925f1012478e88fef94b13db4aca783964f"},
    {20250419125800, MigrationKind::Down, "create oauth tokens table",
     "c573bd362afa98d91c540cab3a522c92258b3fd23c8022a141da5e13361b013cc883f7c608d094c0e1786d3d3cdff433"},
    {20250419125800, MigrationKind::Up, "create oauth tokens table",
     "594da920c67627b3c7dd5c65c13723bc02ab23f0edbc03723ec0101e2b75340642271cca898a0326140b42fa970cacee"},
    {20250420153800, MigrationKind::Down, "remove oauth enabled field",
     "008c09012a9b2a9b2a4b950d0581e25e545c3403ba2850268591577c20b6e60d98ba1179f572ad965897ff5250eabde1"},
    {20250420153800, MigrationKind::Up, "remove oauth enabled field",
     "dcd9c56d6ae16e83e08ab4cdfec854e94ffb8392e45e2bdd7fd38cd209a5f8b6d91cc80864de78751d7cb6bd380ca671"},
    {20250421000000, MigrationKind::Down, "use uuidv7 for events and drop timestamp",
     "e9261805c1abdf6289f9d09d83c90b2145a94a79a59cbee259773d881d6cb285012b425f78c521df3f414f8e2fc65540"},
    {20250421000000, MigrationKind::Up, "use uuidv7 for events and drop timestamp",
     "4986aa2b7438e7e33943988a95cc5c85fece3880f51dcf222a17c7aed647f6cb62270316b3b960506418c0840b41c960"},
    {20250429191800, MigrationKind::Down, "add roo code client template",
     "410d2327744840ed246e3b3467b18960c4f4c175d848d3b7d1c7acf2c21b935f31a718a997f0a616c3e6f32f273a3176"},
    {20250429191800, MigrationKind::Up, "add roo code client template",
     "664153e8ac5c7c8519ac638d88b3f3b76d288acd75e2ed0539b2823df639e3f7d4b1f72dab370179b584bed5ede0b038"},
    {20260901000000, MigrationKind::Down, "use streamable http transport",
     "90bd5c4c0a25b85e53748154056d268771065d8399732283225b3775a3334133af1d7534c7da835c183403db4cb6216f"},
    {20260901000000, MigrationKind::Up, "use streamable http transport",
     "60fb63bf64184389e4dba03565c6a010c195d65af962ac703d459220b4878e67cf0419e9bb4ebfa142cfb4f2f05a5ce1"},
    {20260901010000, MigrationKind::Down, "store mcp library oauth credentials",
     "d009aa253056a1611f461727848faad6907274429a8c762ea5109258eeab60a7f6a1d68e351cd295b9c7410be91cd9e2"},
    {20260901010000, MigrationKind::Up, "store mcp library oauth credentials",
     "bb4287232cb6809fc350210bb22541cbfd614acb87bdb7b16ed987e19add55f1688f876fb583b5081c0598da1e1d68c4"},
    {20260920000000, MigrationKind::Down, "store discovery in one form",
     "2969e5e24b61a0105140d125ae1154490bce912817f5e3acebd1b18b0be3867ee9c657cf1f583648e5f0d226c6c6e790"},
    {20260920000000, MigrationKind::Up, "store discovery in one form",
     "224ea7df014eaa13361e1f10caa4959bd4160a9d2792fe99c4bdb6ba82f7163132634347d405f953f0847443912c933c"},
};

// Needs no state of its own; being parameterized makes each row a separate test, so one changed
// text does not hide another.
class GoldenChecksum : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenChecksum, EmbeddedTextIsTheShippedOne) {
  const Golden& golden = GetParam();
  // Stays null when no embedded record has this version and kind. If two had, the last would win
  // here; the size and index checks of the order test are what expose a duplicate.
  const Migration* found = nullptr;
  for (const auto& migration : embedded_migrations()) {
    if (migration.version == golden.version && migration.kind == golden.kind) found = &migration;
  }
  // Must end the test on failure, because the checks below dereference the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->description, golden.description);
  EXPECT_EQ(hex_lower(found->checksum), golden.sha384);
  // Ties the stored checksum to the text itself. With the check above it proves that the text
  // hashes to the recorded digest, and not merely that a matching checksum is stored beside some
  // other text.
  EXPECT_EQ(found->checksum, sha384(found->sql));
  EXPECT_FALSE(found->no_transaction);
}

INSTANTIATE_TEST_SUITE_P(Migrations, GoldenChecksum, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden>& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores. The version alone would occur twice, so the kind is
                           // added, as in 20250411062900_down and 20250411062900_up.
                           return std::to_string(info.param.version) +
                                  (info.param.kind == MigrationKind::Up ? "_up" : "_down");
                         });

// The order is by version, with down before up inside a version: index 0 is the down record of
// 20250411062900, index 1 its up record, and index 2 the down record of 20250412080004.
TEST(EmbeddedMigrations, DownThenUpPerVersionInVersionOrder) {
  const auto& set = embedded_migrations();
  // Has to stop the test when the sizes differ: the loop runs to the size of the set and indexes
  // the table, so a larger set would read past the table's end.
  ASSERT_EQ(set.size(), std::size(kGolden));
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i].version, kGolden[i].version) << i;
    EXPECT_EQ(set[i].kind, kGolden[i].kind) << i;
    // Only the up record of the discovery's stored form has work of its own.
    const bool stepped = set[i].version == 20260920000000 && set[i].kind == MigrationKind::Up;
    // Checked both ways: the last record, index 21, must have a step, and the 21 before it must
    // have none.
    EXPECT_EQ(set[i].step != nullptr, stepped) << i;
  }
}

// The digests cover the line ends, so a tool that rewrites them breaks every checksum at once.
// This test then names the migration and the byte, where the digest test can only show two
// different hashes.
TEST(EmbeddedMigrations, TextsKeepCrLfLineEnds) {
  for (const auto& migration : embedded_migrations()) {
    ASSERT_FALSE(migration.sql.empty());
    EXPECT_TRUE(migration.sql.ends_with("\r\n")) << migration.version;
    for (std::size_t i = 0; i < migration.sql.size(); ++i) {
      if (migration.sql[i] == '\n') {
        // The test for i > 0 comes first so that a text starting with a line feed fails here
        // instead of reading before its start. In "a\r\n" the line feed at index 2 finds its
        // carriage return at index 1.
        ASSERT_TRUE(i > 0 && migration.sql[i - 1] == '\r') << migration.version << " byte " << i;
      }
    }
  }
  // Index 1 is the up record of the first version, as its down record sorts before it.
  EXPECT_TRUE(embedded_migrations()[1].sql.starts_with(
      "-- Consolidated schema for QuillMesh\r\n-- Combines all previous migrations into a single cohesive schema\r\n"));
}

TEST(ParseMigration, FileNames) {
  // Rejected names give only the first two fields. The others are then zero or null and are not
  // read, because the loop skips them.
  struct Case {
    const char* name;
    bool ok;
    std::int64_t version;
    MigrationKind kind;
    const char* description;
  };
  // "1_x.down.sql" splits into version 1, description "x" and kind Down, and underscores in a
  // description become spaces. The rejected names lack, in turn, a direction, a version, an
  // all-digit version, a description and the .sql ending.
  const Case cases[] = {
      {"20250411062900_consolidated_schema.up.sql", true, 20250411062900, MigrationKind::Up, "consolidated schema"},
      {"1_x.down.sql", true, 1, MigrationKind::Down, "x"},
      {"20250411062900_consolidated_schema.sql", false},
      {"_missing_version.up.sql", false},
      {"12a_bad_version.up.sql", false},
      {"20250411062900.up.sql", false},
      {"20250411062900_x.up.txt", false},
  };
  for (const auto& c : cases) {
    // Fresh for each name, so fields left by an earlier accepted name cannot satisfy a later
    // check.
    Migration migration;
    ASSERT_EQ(parse_migration(c.name, "SELECT 1;", migration), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(migration.version, c.version) << c.name;
    EXPECT_EQ(migration.kind, c.kind) << c.name;
    EXPECT_EQ(migration.description, c.description) << c.name;
  }
}

}  // namespace
}  // namespace qm::gateway::db
