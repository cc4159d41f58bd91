/*
 * Gives the client configuration tests their files, child processes and views of kernel state.
 * Code that must run as another user goes into a forked child, and its text comes back through a
 * pipe; run_tool collects a program's output the same way. HoldingApplication is a child that
 * keeps a file open and obeys one-letter orders, echoing each so that the test knows when it is
 * done. The remaining helpers read names and leases from /proc.
 */
#include "desktop/client_config/client_config_test_support.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace qm::desktop::client_config::test {

namespace {
constexpr uid_t kNobody = 65534;
}

// A parse failure is recorded without ending the test, and a default Value stands in so that the
// caller has something to compare.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << debug_quote(text);
  return value ? *value : json::Value();
}

std::string outcome(const ConfigResult<void>& result) { return result ? "ok" : result.error().message; }

// No bytes means there is no file yet, and the edit starts from an empty object; bytes that are
// not JSON are refused. The counter, if given, rises on refused edits too and must outlive the
// returned function.
ConfigEdit strict_edit(int* edits) {
  return [edits](const std::optional<std::string>& bytes) -> ConfigResult<std::optional<std::string>> {
    if (edits) ++*edits;
    auto tree = bytes ? json::parse(*bytes) : json::Value::object();
    if (!tree) return unexpected(ConfigError{"Failed to parse config: not JSON"});
    (*tree)["ours"] = true;
    return std::optional<std::string>(json::to_pretty(*tree));
  };
}

// Under root this hands both to the unprivileged user. Otherwise the ids are the caller's own, and
// the change succeeds on files the caller already owns.
void give_to_the_user(const fs::path& folder, const fs::path& file) {
  ASSERT_EQ(::chown(folder.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  ASSERT_EQ(::chown(file.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  // Set after the write, so the umask does not alter the mode and a mode without write permission
  // can be given to a new file.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Keeps a file that cannot be opened (no value) apart from an empty one (an empty string).
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

struct stat stat_of(const fs::path& path) {
  // stat follows symbolic links, so the result describes the target and not the link.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

uid_t unprivileged_uid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }
gid_t unprivileged_gid() { return ::geteuid() == 0 ? kNobody : ::getegid(); }

// Takes over the descriptor and closes it. The end comes only when every write end of the pipe is
// closed, so callers close their own first; otherwise this would wait forever.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool exited_with_zero(pid_t child) {
  // A failed fork gives -1, which waitpid would take to mean whichever child ends next.
  if (child <= 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool become_unprivileged() {
  if (::geteuid() != 0) return true;
  // The user id goes last: once it is given up, the process may no longer change its groups or
  // group id.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return false;
  // As any process the user starts: its /proc entries are the user's (a
  // change of user leaves them root's otherwise).
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

namespace {

// The body runs in a copy of the process, so a failed expectation or a changed variable there does
// not reach the test; what it finds must be in the returned text. The result is empty if the
// change of user fails, which exits with 3, or if the child crashes.
std::optional<std::string> run_in_child(const std::function<bool()>& become, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(channel[0]);
    const int status = !become() ? 3 : 0;
    if (status == 0) {
      const std::string text = body();
      std::string_view rest = text;
      while (!rest.empty()) {
        const ssize_t written = ::write(channel[1], rest.data(), rest.size());
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    ::_exit(status);
  }
  ::close(channel[1]);
  // Read before waiting: a child with more text than the pipe holds blocks until someone reads,
  // and would never exit if the parent waited first.
  std::string text = read_to_end(channel[0]);
  if (!exited_with_zero(child)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> in_child(const std::function<std::string()>& body, bool unprivileged) {
  return run_in_child([&] { return !unprivileged || become_unprivileged(); }, body);
}

std::optional<std::string> in_child_as(const Credentials& who, const std::function<std::string()>& body) {
  return run_in_child(
      [&] {
        // Only root can take on other credentials, so without it the child fails and the caller
        // gets no value.
        return ::geteuid() == 0 && ::setgroups(who.groups.size(), who.groups.data()) == 0 && ::setgid(who.gid) == 0 &&
               ::setuid(who.uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
      },
      body);
}

std::optional<std::string> run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  // Both pipe ends close by themselves in the started program, while the copy made as its standard
  // output does not inherit that flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text = read_to_end(out[0]);
  // When the spawn failed there is no child to wait for, so the order of this test matters.
  if (spawned != 0 || !exited_with_zero(child)) return std::nullopt;
  return text;
}

// The test writes orders into one pipe and reads the child's replies from the other. The first
// reply, o or x, tells whether the file could be opened; each later one repeats the order.
HoldingApplication::HoldingApplication(const fs::path& file, std::string save, bool wait_for_open,
                                       std::string program) {
  int orders[2];
  int done[2];
  if (::pipe2(orders, O_CLOEXEC) != 0) return;
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(orders[0]);
    ::close(orders[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only what it is told through: it ends when the test lets go of its
    // orders. Nothing else of the test's stays open in it (a file that an
    // edit holds open would stay open for writing here).
    ::close(orders[1]);
    ::close(done[0]);
    // The ranges close everything from 3 up except these two. With 5 and 8 that is 3 to 4, 6 to 7
    // and 9 upwards; an empty range, as between neighbours, is refused by the kernel and closes
    // nothing.
    const int low = std::min(orders[0], done[1]);
    const int high = std::max(orders[0], done[1]);
    ::close_range(3, static_cast<unsigned>(low - 1), 0);
    ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
    // The kernel keeps at most 15 bytes of this name, and program_name() reads back that shortened
    // form.
    if (!program.empty()) ::prctl(PR_SET_NAME, program.c_str());
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    char order = fd >= 0 ? 'o' : 'x';
    (void)!::write(done[1], &order, 1);
    // The read returns 0 once the test closes its end of the orders, which ends the child.
    while (::read(orders[0], &order, 1) == 1) {
      // Saves in place, through the descriptor already held, so the file keeps its inode.
      if (order == 'w') (void)!(::ftruncate(fd, 0) == 0 && ::pwrite(fd, save.data(), save.size(), 0) > 0);
      if (order == 'c') ::close(std::exchange(fd, -1));
      (void)!::write(done[1], &order, 1);
    }
    ::_exit(0);
  }
  ::close(orders[0]);
  ::close(done[1]);
  orders_ = orders[1];
  done_ = done[0];
  if (wait_for_open) wait_opened();
}

// Takes the opening reply from the pipe once and remembers it. If the constructor did not wait,
// this must run before the first tell(), which would otherwise read that reply in place of its
// echo.
bool HoldingApplication::wait_opened() {
  if (!answered_) {
    answered_ = true;
    opened_ = pid_ > 0 && answer() == 'o';
  }
  return opened_;
}

HoldingApplication::~HoldingApplication() {
  // Closing the orders ends the child's loop; waiting for the child before that would block
  // forever.
  if (orders_ >= 0) ::close(orders_);
  if (done_ >= 0) ::close(done_);
  exited_with_zero(pid_);
}

char HoldingApplication::answer() const {
  char c = 0;
  return ::read(done_, &c, 1) == 1 ? c : 0;
}

bool HoldingApplication::tell(char order) { return ::write(orders_, &order, 1) == 1 && answer() == order; }

std::string program_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool lease_breaking(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  // "1: LEASE  BREAKING  UNLCK 4242 fe:00:10953059 0 EOF"
  const std::string inode = fmt::format(" {:02x}:{:02x}:{} ", major(status.st_dev), minor(status.st_dev), status.st_ino);
  const std::string locks = read_file("/proc/locks").value_or("");
  for (const auto line : split(locks, '\n')) {
    if (line.find("LEASE") != std::string_view::npos && line.find("BREAKING") != std::string_view::npos &&
        line.find(inode) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Finds this process's descriptors of the file by device and inode, so one opened under another
// name, or renamed since, is found too.
bool take_leases_back(const fs::path& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return false;
  bool taken = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_dev != wanted.st_dev || status.st_ino != wanted.st_ino) continue;
    // As the kernel's own: no lease of this file stays.
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) == 0) taken = true;
  }
  return taken;
}

}  // namespace qm::desktop::client_config::test
