// What a stdio server's watcher costs (mcp/transport/child_process.hpp), the
// watcher run as its own program and run in the forked child, each started
// by this process while its heap holds kHeapMiB MiB:
//  - memory, once that heap has been written again, as a gateway's heap
//    changes while it serves: a forked child keeps a copy of every page
//    written after its fork. The floor is the server itself, a `sleep` that
//    the watcher started, about the smallest process there is on the C
//    library. Rss, Pss and private memory (KiB, /proc/PID/smaps_rollup).
//    Goal: the watcher run as a program has a Pss of at most twice the floor's;
//  - the start and end of a server (/bin/true: spawn, its exit, terminate),
//    kStarts times, in turns with the floor: a bare fork, exec and wait of the
//    same program, which is what a start cost before there was a watcher
//    less the rest of spawn's own work. Goal: through the watcher run as a
//    program, at most 1.5 times the floor.
// A missed goal makes the program exit non-zero (bench/goal.hpp).
#include "goal.hpp"

#include "core/async/runtime.hpp"
#include "mcp/transport/child_process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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

mcp::ChildProcess start(mcp::WatcherMode mode, std::string program, std::vector<std::string> args) {
  mcp::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdin_mode = mcp::StdioMode::Null;
  spec.stdout_mode = mcp::StdioMode::Null;
  spec.watcher = mode;
  auto child = mcp::ChildProcess::spawn(spec);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

void measure_memory(async::Runtime& runtime, std::vector<std::unique_ptr<char[]>>& heap) {
  auto program = start(mcp::WatcherMode::Program, "sleep", {"600"});
  auto forked = start(mcp::WatcherMode::Forked, "sleep", {"600"});
  const int floor_pid = child_named(program.pid(), "sleep");
  if (floor_pid < 0 || child_named(forked.pid(), "sleep") < 0) throw std::runtime_error("the servers did not start");
  for (auto& block : heap) std::memset(block.get(), 2, 1 << 20);

  struct Row {
    const char* what;
    int pid;
  };
  const Row rows[] = {{"the server (a sleep): the floor", floor_pid},
                      {"watcher run as a program", program.pid()},
                      {"watcher in the forked child", forked.pid()},
                      {"this process, with its heap", static_cast<int>(::getpid())}};
  fmt::print("Memory, this process's heap of {} MiB written again after the watchers started\n", kHeapMiB);
  fmt::print("{:<34} {:>9} {:>9} {:>9}\n", "KiB", "Rss", "Pss", "Private");
  std::map<int, std::map<std::string, long>> measured;
  for (const auto& row : rows) {
    auto figures = memory_of(row.pid);
    fmt::print("{:<34} {:>9} {:>9} {:>9}\n", row.what, figures["Rss"], figures["Pss"],
               figures["Private_Clean"] + figures["Private_Dirty"]);
    measured[row.pid] = std::move(figures);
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
    for (const auto mode : {mcp::WatcherMode::Program, mcp::WatcherMode::Forked}) {
      begin = std::chrono::steady_clock::now();
      auto child = start(mode, argv[0], {});
      async::block_on(runtime.executor(), child.wait_exit());
      async::block_on(runtime.executor(), child.terminate(2s));
      watched[mode] += milliseconds_since(begin);
    }
  }
  floor /= kStarts;
  const double program = watched[mcp::WatcherMode::Program] / kStarts;
  const double forked = watched[mcp::WatcherMode::Forked] / kStarts;
  fmt::print("Start and end of /bin/true, ms each of {}: a bare fork and exec (the floor) {:.2f}, through the watcher "
             "run as a program {:.2f} ({:.2f} times; goal: at most {:.1f}), in the forked child {:.2f}\n",
             kStarts, floor, program, program / floor, kStartGoal, forked);
  qm::bench::check_goal(program <= kStartGoal * floor,
                        fmt::format("a start through the watcher run as a program takes {:.2f} times the floor's "
                                    "(goal: at most {:.1f})", program / floor, kStartGoal));
}

}  // namespace

int main() {
  async::Runtime runtime(1);
  std::vector<std::unique_ptr<char[]>> heap;
  for (int i = 0; i < kHeapMiB; ++i) {
    heap.push_back(std::make_unique<char[]>(1 << 20));
    std::memset(heap.back().get(), 1, 1 << 20);
  }
  measure_memory(runtime, heap);
  measure_starts(runtime);
  return qm::bench::goal_exit_status();
}
