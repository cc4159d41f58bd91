/*
 * Gives tests the machine-level help they share: temporary folders, paths, loopback ports and a
 * watch over child processes. The process checks build on each other: descendant_pids() takes a
 * snapshot of /proc, wait_until() polls a condition up to a deadline, and wait_no_descendants()
 * joins the two and names whatever is left. Nothing is cached between calls, so each answer holds
 * only for the moment it was taken.
 */
#include "support/support.hpp"

#include "core/random.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // The process id keeps test programs running side by side apart, the random number the folders
  // within one program.
  path_ = fs::temp_directory_path() / ("qm-test-" + std::to_string(::getpid()) + "-" + std::to_string(random_u64()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code passed in, a removal that fails is ignored instead of throwing out of the
  // destructor.
  fs::remove_all(path_, ec);
}

fs::path source_dir() { return QM_SOURCE_DIR; }
fs::path binary_dir() { return QM_BINARY_DIR; }
fs::path program(const std::string& name) { return binary_dir() / "bin" / name; }
fs::path node_modules() { return source_dir() / "tests" / "node" / "node_modules"; }

fs::path server_everything_script() {
  return node_modules() / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
}

std::string server_everything_stdio_command() {
  // The quotes keep a path with blanks in it one word for the shell.
  return "node '" + server_everything_script().string() + "' stdio";
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port in bind().
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  // bind() does not write the chosen port back into addr; getsockname() does, in network byte
  // order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The kernel completes the handshake for a listening socket, so this succeeds even before the
  // server calls accept(). Every failure counts as false.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::vector<int> descendant_pids() { return descendant_pids(static_cast<int>(::getpid())); }

// One pass over /proc collects the parent links, then a depth-first walk from `root` gathers what
// hangs below it. `root` itself is not in the result.
std::vector<int> descendant_pids(int root) {
  // Parent links and states of every process, from /proc.
  std::multimap<int, int> children;
  std::set<int> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the blank after it: "12 (a b) S 1" leaves "S 1", so the state is S
    // and the parent 1.
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    const int pid = std::stoi(name);
    children.emplace(ppid, pid);
    if (state == 'Z' || state == 'X') zombies.insert(pid);
  }
  std::vector<int> out;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    int parent = stack.back();
    stack.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      // A zombie is not reported, but the walk still goes on through it to its children.
      if (!zombies.count(it->second)) out.push_back(it->second);
      stack.push_back(it->second);
    }
  }
  return out;
}

namespace {

// A process's name as /proc shows it, or "gone".
std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // The file cannot be read once the process has ended and been reaped.
  return std::getline(comm, name) ? name : "gone";
}

}  // namespace

::testing::AssertionResult wait_until(const std::function<bool()>& check, std::string_view what, double seconds) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  // The check comes before the clock, so it runs at least once, and once more after the last sleep
  // before the wait is given up.
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << "timed out waiting for " << what << " ("
             << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_no_descendants(double seconds) {
  auto gone = wait_until([] { return descendant_pids().empty(); }, "every child process to end", seconds);
  if (gone) return gone;
  // This is a second snapshot: a process that ended since the wait gave up is missing from the
  // list or shown as gone, yet the result stays a failure.
  for (const int pid : descendant_pids()) gone << "; left: " << pid << " (" << process_name(pid) << ")";
  return gone;
}

}  // namespace qm::test
