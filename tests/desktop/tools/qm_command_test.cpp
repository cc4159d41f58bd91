// build/bin/qm_command as a program: its answer, its rejection, and a
// discovery that runs out of time.
#include "core/json/reader.hpp"
#include "desktop/commands/command_table.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Declared here for run_program, which copies the variables from it for the child.
extern char** environ;

namespace qm::desktop {
namespace {

// status is the exit code, or -1 if the program did not exit by itself, for example when a signal
// ended it. out is standard output only, as standard error is discarded.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs qm_command with `arguments` after --data-dir, `input` on its standard input.
ToolRun run_program(const std::filesystem::path& data_dir, std::vector<std::string> arguments,
                    const std::string& input = "") {
  const std::string program = qm::test::program("qm_command").string();
  std::vector<std::string> argv_text = {program, "--data-dir", data_dir.string()};
  for (auto& argument : arguments) argv_text.push_back(std::move(argument));
  // argv points into the strings of argv_text, so that vector must not change any more from here
  // on. The same holds for envp and env_text below.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  // posix_spawn finds the end of both lists by a null pointer, not by a length.
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Index 0 of a pipe is the end to read from and index 1 the end to write to: the child writes to
  // out[1] and reads from in[0].
  int out[2];
  int in[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // If the child kept this write end of its own input, it would never see the end of that input
  // and could wait for ever.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // The input is small enough for the pipe's buffer.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ToolRun result;
  char buffer[4096];
  // Reading ends when no process holds the write end any more, which is why the parent closed its
  // copy first. It comes before waitpid because a child with more output than the pipe holds would
  // block until someone reads.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ToolRun run_tool(const std::filesystem::path& data_dir, const std::string& args,
                 std::vector<std::string> extra_flags = {}) {
  // The extra flags have to stand before the command's name, giving for example: --data-dir D
  // --discovery-timeout-ms 1000 discover_resources ARGS.
  extra_flags.push_back("discover_resources");
  extra_flags.push_back(args);
  return run_program(data_dir, std::move(extra_flags));
}

// (event type, payload) of the stored events, in the order recorded.
std::vector<std::pair<std::string, std::string>> stored_events(const std::filesystem::path& data_dir) {
  sqlite3* db = nullptr;
  // Opened read-only, so that looking at the events cannot create a missing database.
  sqlite3_open_v2((data_dir / "database" / "gateway.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT event_type, payload FROM system_events ORDER BY id", -1, &statement, nullptr);
  std::vector<std::pair<std::string, std::string>> out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // The text belongs to the statement and is valid only until the next step, so it is copied
    // into strings here.
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// Whether any process of ours still carries `marker` in its environment.
bool process_with_marker(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, or whose environment may not be read, yield an empty text
    // and so never match. The variables are separated by NUL bytes, which std::string::find passes
    // over.
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The command is plain text and gets quoted by dump(), but env is inserted as it is and has to be
// valid JSON already. Doubled braces are literal braces to fmt.
std::string stdio_request(const std::string& command, const std::string& env = "null") {
  return fmt::format(
      R"({{"request":{{"form":{{"name":"tool test","transport":"stdio","command":{},"env":{},)"
      R"("discovered":{{"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{{}}}}}}}}}})",
      json::Value(command).dump(), env);
}

// --list prints the names of the program's own table, one a line, in its order.
TEST(QmCommand, ListPrintsEachNameOfTheCommandTable) {
  qm::test::TempDir dir;
  std::string expected;
  for (const auto& row : CommandTable::application().rows()) {
    expected += row.name;
    expected += '\n';
  }
  // Without this, an empty table and a program that prints nothing would agree and pass.
  ASSERT_FALSE(expected.empty());
  const auto listed = run_program(dir.path(), {"--list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, expected);
}

TEST(QmCommand, PrintsTheAnswerOrTheRejection) {
  qm::test::TempDir dir;
  auto answered = run_tool(dir.path(), stdio_request(qm::test::server_everything_stdio_command()));
  EXPECT_EQ(answered.status, 0);
  auto envelope = json::parse(answered.out);
  ASSERT_TRUE(envelope) << answered.out;
  ASSERT_EQ((*envelope)["success"], true) << answered.out;
  const auto& found = (*envelope)["data"]["discovered"];
  // Compares the complete list, so a second event would fail too. The counts come from the answer
  // itself and need no change when the server offers something else.
  EXPECT_EQ(stored_events(dir.path()),
            (std::vector<std::pair<std::string, std::string>>{
                {"server.discovered",
                 fmt::format("Discovered {} tools, {} prompts, {} resources, and {} resource templates",
                             found["tools"].size(), found["prompts"].size(), found["resources"].size(),
                             found["resourceTemplates"].size())}}));

  // A rejection is a line of plain text with exit code 3, whereas an answer is JSON with exit code
  // 0.
  auto rejected = run_tool(dir.path(), R"({"request":{"form":{}}})");
  EXPECT_EQ(rejected.status, 3);
  EXPECT_EQ(rejected.out, "rejected: invalid args `request` for command `discover_resources`: missing field `name`\n");
}

TEST(QmCommand, ADiscoveryOutOfTimeLeavesOneEventAndNoProcess) {
  qm::test::TempDir dir;
  // The process id keeps apart test runs that happen at the same time, so one does not find the
  // other's process.
  const std::string marker = "QM_DISCOVERY_MARKER=" + std::to_string(::getpid()) + "-timeout";
  const auto eq = marker.find('=');
  // Splits the marker at '=' into name and value for the request. The child's environment joins
  // them again, so the search can use the whole marker.
  const std::string env = fmt::format(R"({{"{}":"{}"}})", marker.substr(0, eq), marker.substr(eq + 1));
  auto late = run_tool(dir.path(), stdio_request("sleep 60", env), {"--discovery-timeout-ms", "1000"});
  // Running out of time is an ordinary answer with success false, so the exit code stays 0.
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.out,
            R"({"success":false,"error":{"code":"TIMEOUT_ERROR","message":"Discovery timed out after 1 seconds"}})"
            "\n");
  EXPECT_EQ(stored_events(dir.path()), (std::vector<std::pair<std::string, std::string>>{
                                           {"server.discovery.timeout", "Discovery timed out after 1 seconds"}}));
  // The command would sleep for 60 seconds, so a process left behind would still be running now
  // and be found by its variable.
  EXPECT_FALSE(process_with_marker(marker));
}

TEST(QmCommand, ReachesTheStorageCommandsLineByLine) {
  qm::test::TempDir dir;
  const std::string discovered =
      R"({"tools":[{"name":"t","inputSchema":{"type":"object"}}],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";
  const std::string save =
      R"({"name":"save_server","args":{"request":{"form":{"name":"Lines","transport":"stdio","command":"run","discovered":)" +
      discovered + "}}}}\n";
  auto saved = run_program(dir.path(), {"--lines"}, save);
  // ASSERT, because the id needed by the calls below comes from this answer.
  ASSERT_EQ(saved.status, 0);
  auto reply = json::parse(saved.out);
  ASSERT_TRUE(reply) << saved.out;
  const std::string id = (*reply)["ok"]["data"]["id"].get<std::string>();

  const std::string calls = fmt::format(
      "{{\"name\":\"get_server\",\"args\":{{\"id\":\"{0}\"}}}}\n"
      "{{\"name\":\"remove_server\",\"args\":{{\"id\":\"{0}\"}}}}\n"
      "{{\"name\":\"get_servers\"}}\n"
      "{{\"name\":\"get_client_server_ids\",\"args\":{{}}}}\n"
      "{{\"name\":\"get_system_events\",\"args\":{{\"limit\":1}}}}\n",
      id);
  // A new process on the same data directory, so get_server can only find the record if the first
  // run stored it.
  auto answered = run_program(dir.path(), {"--lines"}, calls);
  EXPECT_EQ(answered.status, 0);
  std::vector<std::string> lines;
  // Cuts at each newline. Text after the last one would be dropped, so an unfinished line fails
  // the count of five.
  for (std::size_t start = 0, end; (end = answered.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(answered.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 5u) << answered.out;
  // rfind with position 0 looks only at the start of the line, which makes it a test for a prefix.
  EXPECT_EQ(lines[0].rfind(R"({"ok":{"success":true,"data":{"id":")" + id + R"(","name":"Lines",)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], R"({"ok":{"success":true,"data":null}})");
  EXPECT_EQ(lines[2], R"({"ok":{"success":true,"data":{"servers":[]}}})");
  // An error takes up one line like any answer and does not stop the lines after it or change the
  // exit code.
  EXPECT_EQ(lines[3], R"({"err":"invalid args `id` for command `get_client_server_ids`: command get_client_server_ids missing required key id"})");
  EXPECT_EQ(lines[4].rfind(R"({"ok":{"success":true,"data":[{"id":")", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find(R"("eventType":"server.deleted","payload":"Server ID: )" + id + "\"}]}}"), std::string::npos)
      << lines[4];
  // Counts both runs, as they share the data directory. The deletion is one of the two.
  EXPECT_EQ(stored_events(dir.path()).size(), 2u);
}

// --serve-port: the address it listens on comes first, then the answers,
// and the end of the input ends the program; without --lines it is refused.
TEST(QmCommand, ServesTheLocalServerWhileItReadsLines) {
  qm::test::TempDir dir;
  // Port 0 lets the system choose a free port, so the test cannot collide with another server. The
  // line must then name the port really in use, not 0.
  auto served = run_program(dir.path(), {"--lines", "--serve-port", "0"}, "{\"name\":\"get_servers\"}\n");
  EXPECT_EQ(served.status, 0);
  const auto first_end = served.out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << served.out;
  const std::string first = served.out.substr(0, first_end);
  EXPECT_EQ(first.rfind("Listening on 127.0.0.1:", 0), 0u) << first;
  EXPECT_NE(first, "Listening on 127.0.0.1:0");
  EXPECT_EQ(served.out.substr(first_end + 1), "{\"ok\":{\"success\":true,\"data\":{\"servers\":[]}}}\n");

  // Exit code 2 marks a refused command line, as distinct from the 3 of a rejected command.
  EXPECT_EQ(run_program(dir.path(), {"--serve-port", "0", "get_servers", "{}"}).status, 2);
}

}  // namespace
}  // namespace qm::desktop
