#include "mcp/transport/child_process.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "core/unique_fd.hpp"
#include "mcp/transport/watcher/watcher_program.hpp"
#include "support/support.hpp"

#include "../mcp_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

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

// The next line of `fd` (without its newline); empty at its end or after `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit = test::kDeadline) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return line;
    char byte;
    if (::read(fd, &byte, 1) != 1 || byte == '\n') return line;
    line += byte;
  }
}

std::string proc_field(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string text;
  std::getline(in, text);
  return text;
}

// State and parent of a process from /proc/PID/stat; state '?' once it is gone.
std::pair<char, int> state_and_parent(int pid) {
  const std::string line = proc_field(pid, "stat");
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {'?', 0};
  std::istringstream rest(line.substr(close + 2));
  char state = '?';
  int ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// True once none of `pids` is a living process (zombies count as gone).
bool all_gone(const std::vector<int>& pids, std::chrono::milliseconds limit = test::kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool alive = false;
    for (int pid : pids) {
      const char state = state_and_parent(pid).first;
      if (state != '?' && state != 'Z' && state != 'X') alive = true;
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

// The watcher's inner process, the server's parent: the one child of the outer one.
int inner_watcher(const ChildProcess& child) {
  const auto inner = test::descendant_pids(child.pid());
  return inner.empty() ? -1 : inner.front();
}

const char* mode_name(WatcherMode mode) {
  switch (mode) {
    case WatcherMode::Program: return "Program";
    case WatcherMode::Forked: return "Forked";
    case WatcherMode::ProgramRefused: return "ProgramRefused";
  }
  return "?";
}

// Each case three times: the watcher as its own program, in the forked child,
// and in the forked child after the system refused its program.
class ChildProcessTest : public test::AsyncTest, public ::testing::WithParamInterface<WatcherMode> {
 protected:
  ProcessSpec shell(std::string script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.stdin_mode = StdioMode::Null;
    spec.watcher = GetParam();
    return spec;
  }
};

INSTANTIATE_TEST_SUITE_P(Watchers, ChildProcessTest,
                         ::testing::Values(WatcherMode::Program, WatcherMode::Forked, WatcherMode::ProgramRefused),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

TEST_P(ChildProcessTest, EnvironmentIsInheritedWithTheOverlayOnTop) {
  ::setenv("QM_TEST_INHERITED", "from-parent", 1);
  ::setenv("QM_TEST_REPLACED", "old", 1);
  auto spec = shell("printf '%s|%s|%s' \"$QM_TEST_INHERITED\" \"$QM_TEST_REPLACED\" \"$QM_TEST_ADDED\"");
  spec.env = {{"QM_TEST_REPLACED", "new"}, {"QM_TEST_ADDED", "a b=c"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_EQ(read_all(child->take_stdout()), "from-parent|new|a b=c");
  EXPECT_EQ(run(child->terminate(2s)).code, 0);
}

// The server's own status, as error texts show it: the watcher ends the same way.
TEST_P(ChildProcessTest, ReportsHowTheServerEnded) {
  struct Case {
    const char* script;
    const char* status;
  };
  const Case cases[] = {
      {"exit 3", "exited with status 3"},
      {"exit 0", "exited with status 0"},
      {"kill -TERM $$", "killed by signal 15"},
      {"kill -USR1 $$", "killed by signal 10"},
      {"kill -KILL $$", "killed by signal 9"},
      {"ulimit -c 0; kill -SEGV $$", "killed by signal 11"},
      // Behind a shell that waits for it.
      {"sh -c 'kill -TERM $$'; exit $?", "exited with status 143"},
      {"exec sh -c 'kill -INT $$'", "killed by signal 2"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child) << c.script;
    EXPECT_EQ(run(child->wait_exit()).to_string(), c.status) << c.script;
    EXPECT_EQ(child->exit_status()->to_string(), c.status) << c.script;
    EXPECT_EQ(run(child->terminate(2s)).to_string(), c.status) << c.script;
  }
}

TEST_P(ChildProcessTest, TerminateEndsTheWholeGroup) {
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

// An ordinary stop: the server gets the SIGTERM and answers it in its own
// way, then what it leaves behind goes, though it ignores SIGTERM.
TEST_P(ChildProcessTest, TerminateLetsTheServerAnswerThenEndsWhatItLeft) {
  auto child = ChildProcess::spawn(
      shell("trap 'echo stopping; exit 7' TERM; sh -c \"trap '' TERM; echo ready; exec sleep 60\" & wait"));
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  ASSERT_EQ(read_line(out), "ready");
  const auto family = test::descendant_pids();
  EXPECT_GE(family.size(), 3u);  // the watcher, the server, its child
  const auto status = run(child->terminate(test::kDeadline));
  EXPECT_EQ(status.to_string(), "exited with status 7");
  EXPECT_EQ(read_line(out), "stopping");
  EXPECT_TRUE(all_gone(family));
  ::close(out);
}

TEST_P(ChildProcessTest, DroppingTheChildEndsItsGroup) {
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

// The starting thread's end stands for this process's: its whole tree goes,
// the server behind a shell that waits for it and the server's own child.
TEST_P(ChildProcessTest, TheEndOfTheStartingThreadEndsTheWholeTree) {
  std::optional<ChildProcess> child;
  std::vector<int> family;
  std::thread([&] {
    auto made = ChildProcess::spawn(shell("sh -c 'sleep 60 & echo ready; sleep 60'; true"));
    if (!made) return;
    child.emplace(std::move(*made));
    wait_ready(*child);
    family = test::descendant_pids();
  }).join();
  ASSERT_TRUE(child);
  EXPECT_GE(family.size(), 5u);  // the watcher's two, two shells, two sleeps
  EXPECT_TRUE(all_gone(family));
  EXPECT_EQ(run(child->wait_exit()).signal, SIGKILL);
}

// A launcher that starts the real server on its own streams and leaves: the
// server it left stays in the watcher's care, so it goes when the starting
// thread ends, and an ordinary stop ends it with the launcher's own status.
TEST_P(ChildProcessTest, WhatALauncherLeavesRunningStaysWatched) {
  // The server's pid once the launcher has ended.
  const auto launch = [this](std::optional<ChildProcess>& child, int& server) {
    auto made = ChildProcess::spawn(shell("sleep 60 & echo $$ $!"));
    ASSERT_TRUE(made);
    child.emplace(std::move(*made));
    const int out = child->take_stdout();
    std::istringstream pids(read_line(out));
    ::close(out);
    int launcher = 0;
    pids >> launcher >> server;
    ASSERT_GT(server, 0);
    ASSERT_TRUE(all_gone({launcher}));
    EXPECT_EQ(state_and_parent(server).second, inner_watcher(*child));
    EXPECT_FALSE(child->exit_status());
  };
  {
    std::optional<ChildProcess> child;
    int server = 0;
    std::thread([&] { launch(child, server); }).join();
    ASSERT_TRUE(child);
    EXPECT_TRUE(all_gone({server, child->pid()}));
    EXPECT_EQ(run(child->wait_exit()).signal, SIGKILL);
  }
  std::optional<ChildProcess> child;
  int server = 0;
  launch(child, server);
  ASSERT_TRUE(child);
  EXPECT_EQ(run(child->terminate(test::kDeadline)).to_string(), "exited with status 0");
  EXPECT_TRUE(all_gone({server}));
}

// In an ordinary stop, what a launcher left serving is the server: it has the
// stop's grace to answer its SIGTERM before the group is killed.
TEST_P(ChildProcessTest, WhatALauncherLeftServingHasTheStopsGrace) {
  const test::TempDir dir;
  const std::string answered = (dir.path() / "answered").string();
  // The server says its pid once its handler is set.
  auto child = ChildProcess::spawn(shell("sh -c 'trap \"sleep 0.3; echo yes > " + answered +
                                         "; exit 0\" TERM; echo $$; while :; do sleep 0.05; done' &"));
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  const int server = std::atoi(read_line(out).c_str());
  ::close(out);
  ASSERT_GT(server, 0);
  // The launcher has gone once the server is the watcher's.
  const int watcher = inner_watcher(*child);
  ASSERT_TRUE(test::wait_until([&] { return state_and_parent(server).second == watcher; },
                               "the server to be the watcher's"));
  EXPECT_EQ(run(child->terminate(test::kDeadline)).to_string(), "exited with status 0");
  std::ifstream in(answered);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "yes");
  EXPECT_TRUE(all_gone({server}));
}

// What another process sends the group is the server's: the watcher lives on,
// the parent-death signal among them, since its sender is not the parent.
TEST_P(ChildProcessTest, SignalsForTheGroupReachTheServerAndLeaveTheWatcher) {
  const int death = SIGRTMAX;
  auto spec = shell("for s in HUP INT USR1 TERM " + std::to_string(death) +
                    "; do trap \"echo $s\" $s; done; echo ready; while :; do sleep 60 & wait; done");
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  ASSERT_EQ(read_line(out), "ready");
  for (const std::string& signal : std::vector<std::string>{"HUP", "INT", "USR1", "TERM", std::to_string(death)}) {
    auto sender = ChildProcess::spawn(shell("kill -s " + signal + " -- -" + std::to_string(child->pid())));
    ASSERT_TRUE(sender);
    EXPECT_EQ(run(sender->wait_exit()).code, 0) << signal;
    run(sender->terminate(2s));
    EXPECT_EQ(read_line(out), signal);
    EXPECT_FALSE(child->exit_status()) << signal;
  }
  EXPECT_EQ(run(child->terminate(200ms)).signal, SIGKILL);
  ::close(out);
}

// The server's orphans become the watcher's, which reaps them when they end.
TEST_P(ChildProcessTest, WhatTheServerLeavesBehindIsReaped) {
  // Each orphan reads the server's input; the server says its own pid.
  auto spec = shell("exec 3<&0; for i in 1 2 3; do ( exec cat <&3 >/dev/null & ); done; echo $$; exec sleep 60");
  spec.stdin_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  const int in = child->take_stdin();
  const int out = child->take_stdout();
  const int server = std::atoi(read_line(out).c_str());
  ::close(out);
  ASSERT_GT(server, 0);
  // Their parent, the subshell, has ended: they are the watcher's now.
  std::vector<int> orphans;
  const int watcher = inner_watcher(*child);
  for (int pid : test::descendant_pids()) {
    if (pid != server && state_and_parent(pid).second == watcher) orphans.push_back(pid);
  }
  ASSERT_EQ(orphans.size(), 3u);
  ::close(in);  // their input ends: they do
  auto unreaped = [&] {
    return std::count_if(orphans.begin(), orphans.end(), [](int pid) { return state_and_parent(pid).first != '?'; });
  };
  EXPECT_TRUE(test::wait_until([&] { return unreaped() == 0; }, "the orphans to be reaped"));
  EXPECT_FALSE(child->exit_status());
  run(child->terminate(2s));
}

// A server whose helpers leave its process group (tests/node/e2e/tree_server.py):
// one calls setsid and double-forks, one takes a group of its own, one
// ignores SIGTERM. However the watcher ends, or is ended, nothing is left.
TEST_P(ChildProcessTest, NothingOfAServersTreeOutlivesItsWatcher) {
  using End = std::function<void(std::optional<ChildProcess>&)>;
  struct Case {
    const char* how;
    bool start_in_thread;  // started by a thread that ends right after
    End end;
  };
  const Case cases[] = {
      {"an ordinary stop", false, [this](auto& child) { run(child->terminate(200ms)); }},
      {"its owner's end", false, [](auto& child) { child.reset(); }},
      {"the end of the thread that started it", true, [](auto&) {}},
      {"kill -9 of the watcher", false, [](auto& child) { ::kill(child->pid(), SIGKILL); }},
      {"kill -9 of the watcher's inner process", false,
       [](auto& child) { ::kill(inner_watcher(*child), SIGKILL); }},
  };
  const test::TempDir dir;
  int round = 0;
  for (const auto& c : cases) {
    const std::string pids_file = (dir.path() / ("pids-" + std::to_string(++round))).string();
    std::optional<ChildProcess> child;
    UniqueFd input;
    auto start = [&] {
      ProcessSpec spec;
      spec.program = "python3";
      spec.args = {(test::source_dir() / "tests/node/e2e/tree_server.py").string()};
      spec.env = {{"TREE_PIDS", pids_file}};
      spec.stdout_mode = StdioMode::Null;
      spec.watcher = GetParam();
      auto made = ChildProcess::spawn(spec);
      if (!made) return;
      child.emplace(std::move(*made));
      input.reset(child->take_stdin());  // held open: the server serves on
    };
    std::vector<int> tree;
    auto read_tree = [&] {
      EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(pids_file); }, "the tree's pids"));
      std::ifstream in(pids_file);
      for (int pid = 0; in >> pid;) tree.push_back(pid);
      tree.push_back(child->pid());
      tree.push_back(inner_watcher(*child));
    };
    if (c.start_in_thread) {
      std::thread([&] {
        start();
        if (child) read_tree();
      }).join();
    } else {
      start();
      if (child) read_tree();
    }
    ASSERT_TRUE(child) << c.how;
    ASSERT_EQ(tree.size(), 6u) << c.how;  // three helpers, the server, the watcher's two
    c.end(child);
    EXPECT_TRUE(all_gone(tree)) << c.how;
    if (child) run(child->terminate(2s));
  }
}

// An awaited start: the program runs as after spawn(), and the runtime's one
// thread serves everything else while the start is under way.
TEST_P(ChildProcessTest, AnAwaitedStartLeavesItsThreadFree) {
  async::Runtime one_thread(1);
  auto spec = shell("read line; echo \"got $line\"");
  spec.stdin_mode = StdioMode::Pipe;
  auto child = async::block_on(one_thread.executor(), ChildProcess::start(spec));
  ASSERT_TRUE(child) << child.error().to_string();
  const int in = child->take_stdin();
  ASSERT_EQ(::write(in, "hi\n", 3), 3);
  ::close(in);
  EXPECT_EQ(read_all(child->take_stdout()), "got hi\n");
  EXPECT_EQ(async::block_on(one_thread.executor(), child->terminate(2s)).code, 0);
}

// How an awaited start ended.
enum class Started { Pending, Completed, Failed, Aborted };

async::Task<void> start_recording(ProcessSpec spec, std::shared_ptr<std::atomic<Started>> outcome) {
  try {
    auto child = co_await ChildProcess::start(std::move(spec));
    *outcome = child ? Started::Completed : Started::Failed;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) *outcome = Started::Aborted;
    throw;
  }
}

// Starts `spec`, stops the watcher it forks (the processes not in `before`)
// so that the start cannot end by itself, lets the thread serve `turns`
// timers, and gives the start up: whether it was still under way then.
async::Task<bool> give_up_start(ProcessSpec spec, std::vector<int> before, int turns,
                                std::shared_ptr<std::atomic<Started>> outcome) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto start = async::spawn(executor, start_recording(std::move(spec), outcome));
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  bool held = false;
  for (int pid : test::descendant_pids()) {
    if (std::find(before.begin(), before.end(), pid) == before.end() && ::kill(pid, SIGSTOP) == 0) held = true;
  }
  for (int i = 0; i < turns; ++i) co_await async::sleep_for(1ms);
  const bool midway = held && !start.finished();
  start.abort();
  co_await start.join();
  co_return midway;
}

// A start given up at any step, also while its watcher is held before the
// exec, leaves nothing, and the thread serves other work meanwhile.
TEST_P(ChildProcessTest, AStartGivenUpLeavesNothing) {
  async::Runtime one_thread(1);
  int abandoned_midway = 0;
  for (int turns = 0; turns < 6; ++turns) {
    SCOPED_TRACE(turns);
    auto outcome = std::make_shared<std::atomic<Started>>(Started::Pending);
    auto give_up = give_up_start(shell("exec sleep 60"), test::descendant_pids(), turns, outcome);
    const bool midway = async::block_on(one_thread.executor(), std::move(give_up));
    if (midway) {
      ++abandoned_midway;
      EXPECT_EQ(*outcome, Started::Aborted);
    }
    EXPECT_TRUE(test::wait_no_descendants());
    EXPECT_EQ(unreaped_child_processes(), 0u);
  }
  // Stopped within moments of its fork, a start is nearly always caught before its exec.
  EXPECT_GT(abandoned_midway, 0);
}

// Children dropped while a batch lives get their hard stops at once and are
// all reaped as it goes, trees and SIGTERM-ignoring shells with them.
TEST_P(ChildProcessTest, AHardStopBatchEndsEveryChildDroppedMeanwhile) {
  std::vector<int> family;
  {
    std::vector<ChildProcess> children;
    for (int i = 0; i < 6; ++i) {
      auto child = ChildProcess::spawn(shell("trap '' TERM; sleep 60 & echo ready; wait"));
      ASSERT_TRUE(child);
      wait_ready(*child);
      children.push_back(std::move(*child));
    }
    family = test::descendant_pids();
    EXPECT_GE(family.size(), 6u * 4);  // the watcher's two, the shell, the sleep
    HardStopBatch batch;
    children.clear();
    EXPECT_EQ(batch.size(), 6u);
    EXPECT_EQ(unreaped_child_processes(), 6u);  // signalled, not reaped yet
  }
  EXPECT_EQ(unreaped_child_processes(), 0u);
  EXPECT_TRUE(all_gone(family));
}

// Where the system refuses to run the watcher's program, the watcher runs in
// the forked child, and the server's environment, which had gone into a
// memory file for the program, does not reach the server as a descriptor.
TEST(ChildProcessWatcherTest, ARefusedProgramLeavesTheServerItsStandardStreamsOnly) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "ls /proc/self/fd; ls -l /proc/self/fd | grep -c memfd; exec sleep 60"};
  spec.env = {{"QM_TEST_FOR_THE_SERVER", "sk-given-to-the-server"}};
  spec.stdin_mode = StdioMode::Null;
  spec.watcher = WatcherMode::ProgramRefused;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().to_string();
  const int out = child->take_stdout();
  std::string listing;
  for (int i = 0; i < 5; ++i) listing += read_line(out) + "\n";
  ::close(out);
  // 0 to 2 and ls's own listing of its folder, then no memory file.
  EXPECT_EQ(listing, "0\n1\n2\n3\n0\n");
  // The watcher is this program's forked image, not its own program.
  const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe").string();
  EXPECT_EQ(program.find("memfd:"), std::string::npos) << program;
  test::run(child->terminate(2s));
}

// SIGPIPE, which we ignore, and the signals that the watcher ignores; and
// none blocked, as the watcher starts with all of them.
TEST_P(ChildProcessTest, TheServerGetsSigpipeAtItsDefaultWhileWeIgnoreIt) {
  auto child = ChildProcess::spawn(shell("grep -e SigIgn -e SigBlk /proc/self/status"));
  ASSERT_TRUE(child);
  std::istringstream lines(read_all(child->take_stdout()));
  run(child->terminate(2s));
  std::string blocked;
  std::string line;
  std::getline(lines, blocked);
  std::getline(lines, line);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  const auto ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  for (const int signal : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGTSTP, static_cast<int>(SIGRTMAX)}) {
    EXPECT_EQ(ignored & (1ull << (signal - 1)), 0u) << signal << ": " << line;
  }
  struct sigaction ours {};
  ::sigaction(SIGPIPE, nullptr, &ours);
  EXPECT_EQ(ours.sa_handler, SIG_IGN);
}

// Only the three standard streams reach the server, and none of this
// process's descriptors the watcher: not one opened without close-on-exec,
// nor those of its own start (the report pipe, the server's environment,
// its program).
TEST_P(ChildProcessTest, TheServerHoldsOnlyItsStandardStreamsAndTheWatcherNone) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // without close-on-exec, as a descriptor some library opened
  const UniqueFd leaky_read(leaky[0]);
  const UniqueFd leaky_write(leaky[1]);
  auto child = ChildProcess::spawn(shell("ls /proc/self/fd; exec sleep 60"));
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  std::string listing;
  for (int i = 0; i < 4; ++i) listing += read_line(out) + "\n";
  ::close(out);
  // ls's own listing of its folder is the fourth.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
  for (const int watcher : {child->pid(), inner_watcher(*child)}) {
    std::vector<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(watcher) + "/fd")) {
      std::error_code ignored;
      held.push_back(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry, ignored).string());
    }
    EXPECT_EQ(held, std::vector<std::string>{}) << watcher;
  }
  run(child->terminate(2s));
}

// The watcher leads a group of its own by the time its start returns, so
// that a stop for the group can never reach this process's.
TEST_P(ChildProcessTest, TheWatcherLeadsItsOwnGroupOnceStarted) {
  for (int i = 0; i < 5; ++i) {
    auto spawned = ChildProcess::spawn(shell("exec sleep 60"));
    ASSERT_TRUE(spawned);
    EXPECT_EQ(::getpgid(spawned->pid()), spawned->pid());
    auto started = run(ChildProcess::start(shell("exec sleep 60")));
    ASSERT_TRUE(started);
    EXPECT_EQ(::getpgid(started->pid()), started->pid());
    EXPECT_NE(::getpgid(started->pid()), ::getpgrp());
    run(spawned->terminate(2s));
    run(started->terminate(2s));
  }
}

TEST_P(ChildProcessTest, StartFailuresCarryTheSystemText) {
  const test::TempDir dir;
  const auto unrunnable = dir.path() / "not-executable";
  std::ofstream(unrunnable) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/qm-program", "No such file or directory (os error 2)"},
      {"qm-program-on-no-path", "No such file or directory (os error 2)"},
      {unrunnable.string(), "Permission denied (os error 13)"},
      {dir.path().string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.watcher = GetParam();
    // Blocking, and awaited: the same report.
    auto spawned = ChildProcess::spawn(spec);
    auto started = run(ChildProcess::start(spec));
    for (const auto* child : {&spawned, &started}) {
      ASSERT_FALSE(*child) << c.program;
      EXPECT_EQ(child->error().kind(), TransportError::Kind::Spawn);
      EXPECT_EQ(child->error().to_string(), c.error) << c.program;
    }
  }
  EXPECT_EQ(unreaped_child_processes(), 0u);

  auto bad_env = shell("true");
  bad_env.env = {{"A=B", "x"}};
  EXPECT_FALSE(ChildProcess::spawn(bad_env));
}

// True where the system runs programs from memory files.
bool runs_memory_files() {
  std::ifstream noexec("/proc/sys/vm/memfd_noexec");
  int level = 0;
  return !(noexec >> level) || level < 2;
}

// The watcher's program asks for its death signal itself, after its exec: by
// then the thread that started it may have ended, and a watcher that would
// never be told of that end starts nothing, nor does one whose parent is
// not the process it was named.
TEST(ChildProcessWatcherTest, TheProgramStartsNothingOnceItsStartingThreadHasEnded) {
  if (!runs_memory_files()) GTEST_SKIP() << "this system runs no program from memory";
  const auto bytes = detail::watcher_program();
#ifndef MFD_EXEC
  constexpr unsigned MFD_EXEC = 0x0010U;
#endif
  UniqueFd program(::memfd_create("qm_watcher", MFD_CLOEXEC | MFD_EXEC));
  if (!program && errno == EINVAL) program.reset(::memfd_create("qm_watcher", MFD_CLOEXEC));  // an older kernel's
  ASSERT_EQ(::write(program.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  int ended_thread = 0;
  std::thread([&] { ended_thread = ::gettid(); }).join();
  struct Case {
    const char* what;
    int parent;
    int thread;
    bool runs;
  };
  const Case cases[] = {
      {"started by a living thread", ::getpid(), ::gettid(), true},
      {"its starting thread ended", ::getpid(), ended_thread, false},
      {"another parent named", ::getppid(), ::gettid(), false},
  };
  const test::TempDir dir;
  for (const auto& c : cases) {
    const std::string ran = (dir.path() / c.what).string();
    const UniqueFd environment(::memfd_create("environment", MFD_CLOEXEC));
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    // As the start lays it out: the report pipe on 3, the environment on 4,
    // the program on 5 (each from above them, so that no move overwrites another).
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    std::vector<UniqueFd> high;
    for (const int fd : {report_write.get(), environment.get(), program.get()}) {
      high.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
      ::posix_spawn_file_actions_adddup2(&actions, high.back().get(), static_cast<int>(high.size()) + 2);
    }
    const std::string parent = std::to_string(c.parent);
    const std::string thread = std::to_string(c.thread);
    const std::string script = "echo > '" + ran + "'";
    const char* argv[] = {"qm_watcher", "3", parent.c_str(), thread.c_str(), "4", "1", "3",
                          "/bin/sh",    "/bin/sh", "-c", script.c_str(), nullptr};
    char* no_environment[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/fd/5", &actions, nullptr, const_cast<char* const*>(argv),
                            no_environment),
              0);
    ::posix_spawn_file_actions_destroy(&actions);
    report_write.reset();
    high.clear();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), c.runs ? 0 : 127) << c.what;
    EXPECT_EQ(std::filesystem::exists(ran), c.runs) << c.what;
    int error = 0;
    EXPECT_EQ(::read(report_read.get(), &error, sizeof error), 0) << c.what;  // no failure reported
  }
}

// The watcher runs from its own program, not as a copy of this process,
// wherever the system lets a program run from memory, and without the
// environment, which is the server's alone (LD_PRELOAD and the like) and
// reaches it apart from its command line.
TEST(ChildProcessWatcherTest, RunsFromItsOwnProgramWithoutTheServersEnvironment) {
  if (!runs_memory_files()) GTEST_SKIP() << "this system runs no program from memory";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo \"$QM_TEST_FOR_THE_SERVER\"; exec sleep 60"};
  spec.env = {{"QM_TEST_FOR_THE_SERVER", "sk-given-to-the-server"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().to_string();
  const int out = child->take_stdout();
  EXPECT_EQ(read_line(out), "sk-given-to-the-server");
  ::close(out);
  const std::string proc = "/proc/" + std::to_string(child->pid());
  const auto program = std::filesystem::read_symlink(proc + "/exe").string();
  EXPECT_EQ(program.rfind("/memfd:qm_watcher", 0), 0u) << program;
  EXPECT_EQ(proc_field(child->pid(), "comm"), "qm_watcher");
  std::ifstream environment(proc + "/environ");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(environment), {}), "");
  // Nor does the environment stand on the watcher's command line, which any
  // user of the machine can read: server environments hold API keys.
  std::ifstream command_line(proc + "/cmdline");
  const std::string arguments(std::istreambuf_iterator<char>(command_line), {});
  EXPECT_EQ(arguments.find("sk-given"), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("/bin/sh"), std::string::npos) << arguments;
  test::run(child->terminate(2s));
}

}  // namespace
}  // namespace qm::mcp
