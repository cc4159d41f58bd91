#include "mcp/transport/child_process.hpp"

#include "core/async/runtime.hpp"
#include "support/support.hpp"

#include "../mcp_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.stdin_mode = StdioMode::Null;
  return spec;
}

// Everything the child writes to its standard output.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// True once none of `pids` is a living process (zombies count as gone).
bool all_gone(const std::vector<int>& pids, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool alive = false;
    for (int pid : pids) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z") alive = true;
    }
    if (!alive) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Waits for the child's first output byte: its background processes exist by then.
void wait_ready(ChildProcess& child) {
  const int out = child.take_stdout();
  char byte;
  ASSERT_EQ(::read(out, &byte, 1), 1);
  ::close(out);
}

class ChildProcessTest : public test::AsyncTest {
 protected:
};

TEST_F(ChildProcessTest, EnvironmentIsInheritedWithTheOverlayOnTop) {
  ::setenv("QM_TEST_INHERITED", "from-parent", 1);
  ::setenv("QM_TEST_REPLACED", "old", 1);
  auto spec = shell("printf '%s|%s|%s' \"$QM_TEST_INHERITED\" \"$QM_TEST_REPLACED\" \"$QM_TEST_ADDED\"");
  spec.env = {{"QM_TEST_REPLACED", "new"}, {"QM_TEST_ADDED", "a b=c"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_EQ(read_all(child->take_stdout()), "from-parent|new|a b=c");
  EXPECT_EQ(run(child->terminate(2s)).code, 0);
}

TEST_F(ChildProcessTest, ReportsHowTheChildEnded) {
  auto child = ChildProcess::spawn(shell("exit 3"));
  ASSERT_TRUE(child);
  EXPECT_EQ(run(child->wait_exit()).to_string(), "exited with status 3");
  EXPECT_EQ(child->exit_status()->code, 3);
  EXPECT_EQ(run(child->terminate(2s)).code, 3);
}

TEST_F(ChildProcessTest, TerminateEndsTheWholeGroup) {
  // Grandchildren in the background, and a leader that ignores SIGTERM.
  auto child = ChildProcess::spawn(shell("trap '' TERM; sleep 60 & sleep 60 & echo ready; wait"));
  ASSERT_TRUE(child);
  wait_ready(*child);
  const auto family = test::descendant_pids();
  EXPECT_GE(family.size(), 3u);
  const auto status = run(child->terminate(200ms));
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(all_gone(family));
}

TEST_F(ChildProcessTest, DroppingTheChildEndsItsGroup) {
  std::vector<int> family;
  {
    auto child = ChildProcess::spawn(shell("sleep 60 & echo ready; sleep 60"));
    ASSERT_TRUE(child);
    wait_ready(*child);
    family = test::descendant_pids();
    EXPECT_GE(family.size(), 2u);
  }
  EXPECT_TRUE(all_gone(family));
}

TEST_F(ChildProcessTest, TheChildGetsSigpipeAtItsDefaultWhileWeIgnoreIt) {
  auto child = ChildProcess::spawn(shell("grep SigIgn /proc/self/status"));
  ASSERT_TRUE(child);
  const std::string line = read_all(child->take_stdout());
  run(child->terminate(2s));
  const auto ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
  struct sigaction ours {};
  ::sigaction(SIGPIPE, nullptr, &ours);
  EXPECT_EQ(ours.sa_handler, SIG_IGN);
}

TEST_F(ChildProcessTest, StartFailuresCarryTheSystemText) {
  ProcessSpec missing;
  missing.program = "/nonexistent/qm-program";
  auto child = ChildProcess::spawn(missing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), TransportError::Kind::Spawn);
  EXPECT_EQ(child.error().to_string(), "No such file or directory (os error 2)");

  auto bad_env = shell("true");
  bad_env.env = {{"A=B", "x"}};
  EXPECT_FALSE(ChildProcess::spawn(bad_env));
}

}  // namespace
}  // namespace qm::mcp
