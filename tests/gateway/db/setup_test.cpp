#include "gateway/db/setup.hpp"

#include "db_test_support.hpp"

#include "core/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qm::gateway::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kDbSetupTarget = "system:DBSetup";

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// "LEVEL message" of every setup record.
std::vector<std::string> setup_lines(log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture->for_target(kDbSetupTarget)) {
    lines.push_back(std::string(log::level_name(record.level)) + " " + record.message);
    EXPECT_EQ(record.module_path, "qm_gateway::db::setup");
  }
  return lines;
}

class Setup : public AsyncTest {
 protected:
  qm::test::TempDir dir;
  fs::path base = dir / "app data";
  fs::path file = db::database_file_path(base);

  Expected<std::shared_ptr<QuillMeshGatewayDB>, db::SetupError> setup(fs::path where) {
    return run(db::setup_database(std::move(where)));
  }
  std::string error_of(fs::path where) {
    auto result = setup(std::move(where));
    EXPECT_FALSE(result);
    return result ? "" : result.error().message;
  }
};

TEST_F(Setup, FirstStartCreatesAPrivateMigratedDatabase) {
  log::ScopedCapture capture(log::LevelFilter::Trace);
  auto db = setup(base);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(file, base / "database" / "gateway.db");
  EXPECT_THAT(setup_lines(capture),
              ElementsAre("INFO Ensuring database setup at: " + file.string(),
                          "DEBUG Ensured database directory exists: " + (base / "database").string(),
                          "INFO Database file created: " + file.string(), "DEBUG Database connection pool established.",
                          "INFO Applying database migrations...", "INFO Database migrations successfully applied.",
                          "INFO Database setup complete."));
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(base / "database"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  db->reset();
  auto raw = open_db(file);
  EXPECT_EQ(value(*raw, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value(*raw, "SELECT count(*) FROM _qm_migrations WHERE success"), "11");
}

TEST_F(Setup, SecondStartUsesTheSameFileAndAppliesNothing) {
  ASSERT_TRUE(setup(base));
  auto raw = open_db(file);
  const auto recorded = rows(*raw, "SELECT * FROM _qm_migrations");
  exec(*raw, "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'One', '/c1.json')");
  raw.reset();

  log::ScopedCapture capture(log::LevelFilter::Trace);
  ASSERT_TRUE(setup(base));
  const auto lines = setup_lines(capture);
  EXPECT_THAT(lines, ::testing::Contains("DEBUG Database file already exists."));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("Database file created"))));
  raw = open_db(file);
  EXPECT_EQ(rows(*raw, "SELECT * FROM _qm_migrations"), recorded);
  EXPECT_EQ(value(*raw, "SELECT name FROM clients"), "One");
}

TEST_F(Setup, LooserModesFoundAtStartAreTightened) {
  ASSERT_TRUE(setup(base));
  const fs::path key = db::credential_key_path(base);
  std::ofstream(key).put('k');
  const fs::path wal = file.string() + "-wal";
  const fs::path shm = file.string() + "-shm";
  std::ofstream(wal).close();
  std::ofstream(shm).close();
  const std::pair<fs::path, unsigned> loose[] = {
      {base, 0755}, {base / "database", 0777}, {file, 0644}, {wal, 0666}, {shm, 0604}, {key, 0640}};
  for (const auto& [path, mode] : loose) ::chmod(path.c_str(), mode);

  log::ScopedCapture capture(log::LevelFilter::Info);
  auto db = setup(base);  // held: the WAL and SHM files last while the database is open
  ASSERT_TRUE(db);
  for (const auto& [path, mode] : loose) {
    EXPECT_EQ(mode_of(path), path.filename() == "database" || path == base ? 0700u : 0600u) << path;
  }
  EXPECT_THAT(setup_lines(capture), ::testing::Contains("INFO Restricted the mode of " + key.string() + " to 0600"));
}

TEST_F(Setup, EmptyFileCountsAsADatabase) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  ASSERT_TRUE(setup(base));
  auto raw = open_db(file);
  EXPECT_EQ(value(*raw, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value(*raw, "SELECT count(*) FROM _qm_migrations"), "11");
}

TEST_F(Setup, UnusableFilesFailAndAreLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
    const char* error;
  };
  const Case cases[] = {
      {"text file", [](const fs::path& f) { std::ofstream(f) << "these are some words, not a database at all\n"; },
       "error returned from database: (code: 26) file is not a database"},
      {"folder", [](const fs::path& f) { fs::create_directory(f); },
       "error returned from database: (code: 14) unable to open database file"},
      {"newer database",
       [](const fs::path& f) {
         auto raw = migrated_db(f);
         exec(*raw, "INSERT INTO _qm_migrations (version, description, success, checksum, execution_time)"
                    " VALUES (20991231000000, 'from a newer build', TRUE, x'00', 1)");
       },
       "migration 20991231000000 is recorded in the database but unknown to this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::TempDir scratch;
    const auto where = scratch.path();
    const auto path = db::database_file_path(where);
    fs::create_directories(path.parent_path());
    c.prepare(path);
    const bool is_file = fs::is_regular_file(path);
    const auto before = is_file ? bytes_of(path) : "";
    EXPECT_EQ(error_of(where), c.error);
    if (is_file) {
      EXPECT_EQ(bytes_of(path), before);
    }
    // The pool is released: no connection keeps the WAL side files open.
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  }
}

TEST_F(Setup, FoldersThatCannotBeMadeOrPathsThatCannotBeNamed) {
  {
    // A file where the database folder should be.
    fs::create_directories(base);
    std::ofstream(base / "database") << "x";
    EXPECT_THAT(error_of(base), HasSubstr("File exists"));
    EXPECT_TRUE(fs::is_regular_file(base / "database"));
  }
  {
    log::ScopedCapture capture(log::LevelFilter::Trace);
    const fs::path odd = dir / "bad\xff";
    EXPECT_EQ(error_of(odd), "Database path contains invalid UTF-8 characters.");
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_THAT(capture->records(), IsEmpty());
  }
}

}  // namespace
}  // namespace qm::gateway::test
