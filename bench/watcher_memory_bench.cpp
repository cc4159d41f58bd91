// The memory a stdio server's watcher costs (mcp/transport/child_process.hpp),
// with the watcher run as its own program and run in the forked child, each
// started by this process while its heap holds kHeapMiB MiB that it then
// writes again, as a gateway's heap changes while it serves: a forked child
// keeps a copy of every page written after its fork. The floor, measured in
// the same run, is the server itself: a `sleep` that the watcher started,
// about the smallest process there is on the C library.
// Prints Rss, Pss and private memory (KiB, /proc/PID/smaps_rollup) of each;
// the goal: a watcher run as a program has a Pss of at most twice the floor's.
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
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace mcp = qm::mcp;

constexpr int kHeapMiB = 256;
constexpr double kGoalRatio = 2.0;

// The figures of smaps_rollup, in KiB.
std::map<std::string, long> memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::map<std::string, long> out;
  std::string name;
  long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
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
      const auto close = line.rfind(')');
      const auto open = line.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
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

mcp::ChildProcess start(mcp::WatcherMode mode) {
  mcp::ProcessSpec spec;
  spec.program = "sleep";
  spec.args = {"600"};
  spec.stdin_mode = mcp::StdioMode::Null;
  spec.stdout_mode = mcp::StdioMode::Null;
  spec.watcher = mode;
  auto child = mcp::ChildProcess::spawn(spec);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

}  // namespace

int main() {
  qm::async::Runtime runtime(1);
  std::vector<std::unique_ptr<char[]>> heap;
  for (int i = 0; i < kHeapMiB; ++i) {
    heap.push_back(std::make_unique<char[]>(1 << 20));
    std::memset(heap.back().get(), 1, 1 << 20);
  }

  auto program = start(mcp::WatcherMode::Program);
  auto forked = start(mcp::WatcherMode::Forked);
  const int floor_pid = child_named(program.pid(), "sleep");
  const int forked_server = child_named(forked.pid(), "sleep");
  if (floor_pid < 0 || forked_server < 0) {
    std::fprintf(stderr, "the servers did not start\n");
    return 1;
  }
  // The heap written again after the forks.
  for (auto& block : heap) std::memset(block.get(), 2, 1 << 20);

  struct Row {
    const char* what;
    int pid;
  };
  const Row rows[] = {{"the server (a sleep): the floor", floor_pid},
                      {"watcher run as a program", program.pid()},
                      {"watcher in the forked child", forked.pid()},
                      {"this process, with its heap", static_cast<int>(::getpid())}};
  fmt::print("Heap of this process: {} MiB, written again after the watchers started\n", kHeapMiB);
  fmt::print("{:<34} {:>9} {:>9} {:>12}\n", "KiB", "Rss", "Pss", "Private");
  std::map<int, std::map<std::string, long>> measured;
  for (const auto& row : rows) {
    auto figures = memory_of(row.pid);
    fmt::print("{:<34} {:>9} {:>9} {:>12}\n", row.what, figures["Rss"], figures["Pss"],
               figures["Private_Clean"] + figures["Private_Dirty"]);
    measured[row.pid] = std::move(figures);
  }

  const double floor = static_cast<double>(measured[floor_pid]["Pss"]);
  const double ratio = static_cast<double>(measured[program.pid()]["Pss"]) / floor;
  fmt::print("Pss of the watcher run as a program / the floor's: {:.2f} (goal: at most {:.1f})\n", ratio, kGoalRatio);
  fmt::print("Pss of the watcher in the forked child / the floor's: {:.1f}\n",
             static_cast<double>(measured[forked.pid()]["Pss"]) / floor);
  qm::bench::check_goal(ratio <= kGoalRatio, fmt::format("the watcher run as a program has {:.2f} times the "
                                                         "floor's Pss (goal: at most {:.1f})",
                                                         ratio, kGoalRatio));

  qm::async::block_on(runtime.executor(), program.terminate(2s));
  qm::async::block_on(runtime.executor(), forked.terminate(2s));
  return qm::bench::goal_exit_status();
}
