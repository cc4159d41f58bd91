// What a stdio server's watcher costs (mcp/transport/child_process.hpp), the
// watcher run as its own program and run in the forked child, each started
// by this process while its heap holds kHeapMiB MiB:
//  - memory, once that heap has been written again, as a gateway's heap
//    changes while it serves: a forked child keeps a copy of every page
//    written after its fork. The floor is the server itself, a `sleep` that
//    the watcher started, about the smallest process there is on the C
//    library. Rss, Pss and private memory (KiB, /proc/PID/smaps_rollup) of
//    the watcher's two processes together.
//    Goal: the watcher run as a program has a Pss of at most twice the floor's;
//  - the start and end of a server (/bin/true: spawn, its exit, terminate),
//    kStarts times, in turns with the floor: a bare fork, exec and wait of the
//    same program, which is what a start cost before there was a watcher
//    less the rest of spawn's own work. Goal: through the watcher run as a
//    program, at most 1.5 times the floor. Beside them a bare posix_spawn and
//    wait, the least a start costs now that it copies nothing of this process;
//  - how soon a server's whole tree is gone (tests/node/e2e/tree_server.py:
//    helpers that call setsid and double-fork, take a group of their own,
//    ignore SIGTERM), kTreeRounds times for each way it ends: an ordinary
//    stop with the stdio transport's grace, the owner's end, kill -9 of
//    either of the watcher's two processes; from that moment until none of
//    its processes lives, beside the floor: a forked `sleep` killed and
//    watched for the same way. Goal: the slowest within kTreeGoal;
//  - the end of kHardStopChildren children dropped at once (shells that
//    ignore SIGTERM, each with a child), one after another as their owners
//    go, and in a HardStopBatch. Goal: the batch within kHardStopGoal of
//    the time one after another takes;
//  - a start's pause on the calling thread (the watcher's start up to its
//    exec, before the report of the server's is awaited), kPauseStarts
//    times each, with this process as it is and with kPauseHeapMiB MiB more
//    resident: the watcher run as a program (posix_spawn) and in the forked
//    child, whose fork copies the page tables. No goal of its own: the
//    gateway's (bench/starts_and_stops.mjs, its sizes part) is the ping of
//    a session while others start servers.
// A missed goal makes the program exit non-zero (bench/goal.hpp).
#include "goal.hpp"

#include "core/async/runtime.hpp"
#include "core/unique_fd.hpp"
#include "mcp/transport/child_launch.hpp"
#include "mcp/transport/child_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace mcp = qm::mcp;
namespace async = qm::async;

constexpr int kHeapMiB = 256;
constexpr int kStarts = 200;
constexpr double kMemoryGoal = 2.0;
constexpr double kStartGoal = 1.5;
constexpr int kHardStopChildren = 64;
constexpr double kHardStopGoal = 0.5;
constexpr int kTreeRounds = 20;
constexpr auto kTreeGoal = 1000ms;
constexpr auto kTransportGrace = 900ms;  // mcp/transport/child_process_transport.hpp
constexpr int kPauseStarts = 20;
constexpr std::size_t kPauseHeapMiB = 1024;

// The figures of smaps_rollup, in KiB.
std::map<std::string, long> memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string unit;
    long value = 0;
    if (fields >> name >> value >> unit && unit == "kB") out[name.substr(0, name.size() - 1)] = value;
  }
  return out;
}

// The child of `parent` named `name` once it exists (the watcher's server, after its exec).
int child_named(int parent, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent && line.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A server with no standard input or output of ours, under the watcher `mode`.
mcp::ProcessSpec spec_of(mcp::WatcherMode mode, std::string program, std::vector<std::string> args = {}) {
  mcp::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdin_mode = mcp::StdioMode::Null;
  spec.stdout_mode = mcp::StdioMode::Null;
  spec.watcher = mode;
  return spec;
}

mcp::ChildProcess start(mcp::WatcherMode mode, std::string program, std::vector<std::string> args) {
  auto child = mcp::ChildProcess::spawn(spec_of(mode, std::move(program), std::move(args)));
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

void measure_memory(async::Runtime& runtime, std::vector<std::unique_ptr<char[]>>& heap) {
  auto program = start(mcp::WatcherMode::Program, "sleep", {"600"});
  auto forked = start(mcp::WatcherMode::Forked, "sleep", {"600"});
  const int floor_pid = child_named(child_named(program.pid(), "qm_watcher"), "sleep");
  if (floor_pid < 0 || child_named(child_named(forked.pid(), "qm_watcher"), "sleep") < 0) {
    throw std::runtime_error("the servers did not start");
  }
  for (auto& block : heap) std::memset(block.get(), 2, 1 << 20);

  struct Row {
    const char* what;
    std::vector<int> pids;  // their figures added up
  };
  const auto watcher = [](const mcp::ChildProcess& child) {
    return std::vector<int>{child.pid(), child_named(child.pid(), "qm_watcher")};
  };
  const Row rows[] = {{"the server (a sleep): the floor", {floor_pid}},
                      {"watcher run as a program", watcher(program)},
                      {"watcher in the forked child", watcher(forked)},
                      {"this process, with its heap", {static_cast<int>(::getpid())}}};
  fmt::print("Memory, this process's heap of {} MiB written again after the watchers started\n", kHeapMiB);
  fmt::print("{:<34} {:>9} {:>9} {:>9}\n", "KiB", "Rss", "Pss", "Private");
  std::map<int, std::map<std::string, long>> measured;
  for (const auto& row : rows) {
    std::map<std::string, long> figures;
    for (const int pid : row.pids) {
      for (const auto& [name, value] : memory_of(pid)) figures[name] += value;
    }
    fmt::print("{:<34} {:>9} {:>9} {:>9}\n", row.what, figures["Rss"], figures["Pss"],
               figures["Private_Clean"] + figures["Private_Dirty"]);
    measured[row.pids.front()] = std::move(figures);
  }
  const double floor = static_cast<double>(measured[floor_pid]["Pss"]);
  const double ratio = static_cast<double>(measured[program.pid()]["Pss"]) / floor;
  fmt::print("Pss / the floor's: the watcher run as a program {:.2f} (goal: at most {:.1f}), in the forked child {:.0f}\n",
             ratio, kMemoryGoal, static_cast<double>(measured[forked.pid()]["Pss"]) / floor);
  qm::bench::check_goal(ratio <= kMemoryGoal, fmt::format("the watcher run as a program has {:.2f} times the floor's "
                                                          "Pss (goal: at most {:.1f})", ratio, kMemoryGoal));
  async::block_on(runtime.executor(), program.terminate(2s));
  async::block_on(runtime.executor(), forked.terminate(2s));
}

double milliseconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

void measure_starts(async::Runtime& runtime) {
  double floor = 0;
  double bare_spawn = 0;  // beside the floor: what a start costs at the least now that it copies nothing
  std::map<mcp::WatcherMode, double> watched;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (int i = 0; i < kStarts; ++i) {
    auto begin = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    floor += milliseconds_since(begin);
    begin = std::chrono::steady_clock::now();
    pid_t spawned = -1;
    if (::posix_spawn(&spawned, argv[0], nullptr, nullptr, argv, environ) == 0) ::waitpid(spawned, &status, 0);
    bare_spawn += milliseconds_since(begin);
    for (const auto mode : {mcp::WatcherMode::Program, mcp::WatcherMode::Forked}) {
      begin = std::chrono::steady_clock::now();
      auto child = start(mode, argv[0], {});
      async::block_on(runtime.executor(), child.wait_exit());
      async::block_on(runtime.executor(), child.terminate(2s));
      watched[mode] += milliseconds_since(begin);
    }
  }
  floor /= kStarts;
  bare_spawn /= kStarts;
  const double program = watched[mcp::WatcherMode::Program] / kStarts;
  const double forked = watched[mcp::WatcherMode::Forked] / kStarts;
  fmt::print("Start and end of /bin/true, ms each of {}: a bare fork and exec (the floor) {:.2f}, through the watcher "
             "run as a program {:.2f} ({:.2f} times; goal: at most {:.1f}), in the forked child {:.2f}; a bare "
             "posix_spawn {:.2f} ({:.2f} times it through the watcher)\n",
             kStarts, floor, program, program / floor, kStartGoal, forked, bare_spawn, program / bare_spawn);
  qm::bench::check_goal(program <= kStartGoal * floor,
                        fmt::format("a start through the watcher run as a program takes {:.2f} times the floor's "
                                    "(goal: at most {:.1f})", program / floor, kStartGoal));
}

// True while `pid` is a living process (a zombie has ended).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Milliseconds from `begin` until none of `pids` lives (polled every 100 us).
double gone_after(std::chrono::steady_clock::time_point begin, const std::vector<int>& pids) {
  const auto deadline = begin + 30s;
  while (std::any_of(pids.begin(), pids.end(), alive) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
  return milliseconds_since(begin);
}

// A server with its helpers under the watcher run as a program, once all of
// them run; `tree` gets their pids and the watcher's two.
std::optional<mcp::ChildProcess> start_tree(const std::filesystem::path& pids_file, std::vector<int>& tree,
                                           qm::UniqueFd& input) {
  std::filesystem::remove(pids_file);
  mcp::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {QM_TREE_SERVER};
  spec.env = {{"TREE_PIDS", pids_file.string()}};
  spec.stdout_mode = mcp::StdioMode::Null;
  auto child = mcp::ChildProcess::spawn(spec);
  if (!child) throw std::runtime_error(child.error().to_string());
  input.reset(child->take_stdin());  // held open: the server serves on
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(pids_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::ifstream in(pids_file);
  tree.clear();
  for (int pid = 0; in >> pid;) tree.push_back(pid);
  if (tree.size() != 4) throw std::runtime_error("the tree server did not start its helpers");
  tree.push_back(child->pid());
  tree.push_back(child_named(child->pid(), "qm_watcher"));
  return std::move(*child);
}

void measure_tree_ends(async::Runtime& runtime) {
  const auto folder = std::filesystem::temp_directory_path() / ("qm-watcher-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  using End = std::function<void(std::optional<mcp::ChildProcess>&, const std::vector<int>&)>;
  struct Way {
    const char* what;
    End end;
  };
  const Way ways[] = {
      {"an ordinary stop",
       [&](auto& child, const auto&) { async::block_on(runtime.executor(), child->terminate(kTransportGrace)); }},
      {"the owner's end", [](auto& child, const auto&) { child.reset(); }},
      {"kill -9 of the watcher", [](auto& child, const auto&) { ::kill(child->pid(), SIGKILL); }},
      {"kill -9 of its inner process", [](auto&, const auto& tree) { ::kill(tree.back(), SIGKILL); }},
  };
  double floor = 0;
  for (int i = 0; i < kTreeRounds; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto begin = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    floor = std::max(floor, gone_after(begin, {pid}));
    ::waitpid(pid, nullptr, 0);
  }
  fmt::print("A server's tree (setsid and a double fork, a group of its own, SIGTERM ignored) gone, the slowest of {}, "
             "ms: the floor (a forked sleep killed) {:.2f}\n", kTreeRounds, floor);
  for (const auto& way : ways) {
    double slowest = 0;
    for (int i = 0; i < kTreeRounds; ++i) {
      std::vector<int> tree;
      qm::UniqueFd input;
      auto child = start_tree(folder / "pids", tree, input);
      const auto begin = std::chrono::steady_clock::now();
      way.end(child, tree);
      slowest = std::max(slowest, gone_after(begin, tree));
      if (child) async::block_on(runtime.executor(), child->terminate(2s));
    }
    const double goal = std::chrono::duration<double, std::milli>(kTreeGoal).count();
    fmt::print("  after {}: {:.2f} (goal: within {:.0f})\n", way.what, slowest, goal);
    qm::bench::check_goal(slowest <= goal, fmt::format("a server's tree took {:.2f} ms to go after {} (goal: within "
                                                       "{:.0f} ms)", slowest, way.what, goal));
  }
  std::filesystem::remove_all(folder);
}

// Children whose owners all go at once, as a stop that runs out of its grace
// drops them: each server behind a shell that ignores SIGTERM, with a child of
// its own. Ended one after another (each owner waiting for its child's tree
// before the next goes), and in a HardStopBatch (all signalled, then awaited
// together).
void measure_hard_stops() {
  auto start_children = [] {
    std::vector<mcp::ChildProcess> children;
    for (int i = 0; i < kHardStopChildren; ++i) {
      children.push_back(start(mcp::WatcherMode::Program, "/bin/sh", {"-c", "trap '' TERM; sleep 600 & wait"}));
    }
    std::this_thread::sleep_for(200ms);  // the shells and their sleeps up (untimed)
    return children;
  };
  auto one_by_one = start_children();
  auto begin = std::chrono::steady_clock::now();
  one_by_one.clear();
  const double serial = milliseconds_since(begin);
  auto together = start_children();
  begin = std::chrono::steady_clock::now();
  {
    mcp::HardStopBatch batch;
    together.clear();
  }
  const double batched = milliseconds_since(begin);
  fmt::print("{} children dropped at once, each a shell that ignores SIGTERM with a child, ms: one after another "
             "{:.1f}, in a hard stop batch {:.1f} ({:.2f} of it; goal: at most {:.2f})\n",
             kHardStopChildren, serial, batched, batched / serial, kHardStopGoal);
  qm::bench::check_goal(batched <= kHardStopGoal * serial,
                        fmt::format("a hard stop batch of {} children took {:.2f} of the time one after another "
                                    "took (goal: at most {:.2f})", kHardStopChildren, batched / serial, kHardStopGoal));
}

// This process's resident memory, in MiB.
double resident_mib() { return static_cast<double>(memory_of(::getpid())["Rss"]) / 1024; }

// The mean and the slowest of kPauseStarts starts' pauses on this thread, ms.
std::pair<double, double> start_pauses(mcp::WatcherMode mode) {
  double total = 0;
  double slowest = 0;
  for (int i = 0; i < kPauseStarts; ++i) {
    const mcp::ProcessSpec spec = spec_of(mode, "/bin/true");
    const auto begin = std::chrono::steady_clock::now();
    auto started = mcp::detail::start_watcher(spec);
    const double pause = milliseconds_since(begin);
    if (!started) throw std::runtime_error(started.error().to_string());
    mcp::detail::read_report(started->report.get());
    int status = 0;
    ::waitpid(started->pid, &status, 0);
    total += pause;
    slowest = std::max(slowest, pause);
  }
  return {total / kPauseStarts, slowest};
}

void measure_start_pauses() {
  start_pauses(mcp::WatcherMode::Program);  // warm-up: the program's memory file, the first loads
  const double small = resident_mib();
  const auto program_small = start_pauses(mcp::WatcherMode::Program);
  const auto forked_small = start_pauses(mcp::WatcherMode::Forked);
  const std::size_t bytes = kPauseHeapMiB << 20;
  void* grown = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) throw std::runtime_error("no memory to grow into");
  std::memset(grown, 1, bytes);
  const double large = resident_mib();
  const auto program_large = start_pauses(mcp::WatcherMode::Program);
  const auto forked_large = start_pauses(mcp::WatcherMode::Forked);
  ::munmap(grown, bytes);
  fmt::print("A start's pause on the calling thread, ms, mean and slowest of {}, at {:.0f} MiB resident / at {:.0f} "
             "MiB: the watcher run as a program (posix_spawn) {:.2f}, {:.2f} / {:.2f}, {:.2f} ({:.2f} times); in the "
             "forked child {:.2f}, {:.2f} / {:.2f}, {:.2f} ({:.2f} times)\n",
             kPauseStarts, small, large, program_small.first, program_small.second, program_large.first,
             program_large.second, program_large.first / program_small.first, forked_small.first, forked_small.second,
             forked_large.first, forked_large.second, forked_large.first / forked_small.first);
}

}  // namespace

int main() {
  measure_start_pauses();
  async::Runtime runtime(1);
  std::vector<std::unique_ptr<char[]>> heap;
  for (int i = 0; i < kHeapMiB; ++i) {
    heap.push_back(std::make_unique<char[]>(1 << 20));
    std::memset(heap.back().get(), 1, 1 << 20);
  }
  measure_memory(runtime, heap);
  measure_starts(runtime);
  heap.clear();
  measure_tree_ends(runtime);
  measure_hard_stops();
  return qm::bench::goal_exit_status();
}
