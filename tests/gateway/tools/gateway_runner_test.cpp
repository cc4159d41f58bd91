// The developer tool that builds the gateway in a data folder, and a plain
// sqlite3 client reading what it left.
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qm::test {
namespace {

// Single quotes keep spaces and `$` literal for the shell. The path must not contain a single
// quote itself, which would end the quoting.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  out += path.native();
  out += '\'';
  return out;
}

// Exit status and standard output of a shell command (standard error into `err`).
int run_command(const std::string& command, std::string& out, const std::filesystem::path& err) {
  // popen's "r" pipe carries standard output alone, so standard error goes to a file that a
  // failing test can print. Each run truncates that file.
  FILE* pipe = ::popen((command + " 2>" + quoted(err)).c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Called after reading to end of file, so the child never blocks on a full pipe. It waits for
  // the shell and returns a wait status, not an exit code.
  const int status = ::pclose(pipe);
  // A shell ended by a signal gives -1, which no real exit status (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(GatewayRunner, InitOnlyLeavesADatabaseThatSqliteReads) {
  TempDir dir;
  const auto data = dir / "data";
  std::string out;
  ASSERT_EQ(run_command(quoted(program("qm_gateway_runner")) + " --data-dir " + quoted(data) + " --init-only", out,
                        dir / "err"),
            0)
      << read(dir / "err");
  // A fresh string, because run_command appends to what it is given.
  std::string tables;
  ASSERT_EQ(run_command("sqlite3 " + quoted(data / "database" / "gateway.db") +
                            " 'SELECT count(*) FROM client_templates; SELECT count(*) FROM _qm_migrations; PRAGMA journal_mode;'",
                        tables, dir / "err"),
            0)
      << read(dir / "err");
  // One line per statement. The journal mode is stored in the database file, so another client
  // sees "wal" too.
  EXPECT_EQ(tables, "12\n11\nwal\n");
}

TEST(GatewayRunner, ConstructionFailureExitsOneWithTheError) {
  TempDir dir;
  // A plain file now has the name the database folder needs. The temporary stream closes at the
  // end of the statement, before the tool starts.
  std::ofstream(dir / "database") << "in the way";
  std::string out;
  EXPECT_EQ(run_command(quoted(program("qm_gateway_runner")) + " --data-dir " + quoted(dir.path()) + " --init-only", out,
                        dir / "err"),
            1);
  EXPECT_THAT(read(dir / "err"), ::testing::StartsWith("Internal database setup failed: "));
}

// The folder the desktop program keeps its data in, for scripts: a relative
// XDG_DATA_HOME is ignored as the programs ignore it.
TEST(GatewayRunner, PrintsTheDataFolderOfTheDesktopProgram) {
  struct Case {
    std::string env;
    std::string printed;
  };
  // `env` takes its `-u` option before the assignments, hence the order in the last case. That
  // case also has a trailing slash on HOME, which must not be doubled in the result.
  const Case cases[] = {
      {"HOME=/home/ada XDG_DATA_HOME=/srv/data", "/srv/data/com.quillmesh.app\n"},
      {"HOME=/home/ada XDG_DATA_HOME=relative/data", "/home/ada/.local/share/com.quillmesh.app\n"},
      {"-u XDG_DATA_HOME HOME=/home/ada/", "/home/ada/.local/share/com.quillmesh.app\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run_command("env " + c.env + " " + quoted(program("qm_gateway_runner")) + " --print-data-dir", out, dir / "err"), 0)
        << c.env << ": " << read(dir / "err");
    EXPECT_EQ(out, c.printed) << c.env;
  }
  std::string out;
  // Printing the folder and naming one contradict each other, so the tool must refuse the pair.
  // The test leaves the exact status open.
  EXPECT_NE(run_command(quoted(program("qm_gateway_runner")) + " --print-data-dir --data-dir " + quoted(dir.path()), out,
                dir / "err"),
            0);
}

}  // namespace
}  // namespace qm::test
