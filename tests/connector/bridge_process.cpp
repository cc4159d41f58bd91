/*
 * Starts the connector program as a child process and drives it through the parent's ends of its
 * standard streams. The constructor spawns it; writes then go to its input while lines are read
 * from its output through a buffer that keeps whatever follows the line returned. Waiting reaps
 * the child and records its status, which later waits and the destructor consult. The calls that
 * collect remaining output read to end of file, so they belong after the exit.
 */
#include "bridge_process.hpp"

#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {

namespace {

// Resetting to -1 makes a repeated close harmless, so the destructor can follow close_stdin() or
// close_stdout() without closing a reused descriptor number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string read_all(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

BridgeProcess::BridgeProcess(const std::vector<std::string>& args, Input input, const std::string& stdin_file) {
  // For file input both entries stay -1: the child opens the file itself, and in_ ends up -1, so
  // close_stdin() has nothing to close.
  int in[2] = {-1, -1}, out[2], err[2];
  const bool made = input == Input::Pipe     ? ::pipe2(in, O_CLOEXEC) == 0
                    : input == Input::Socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0
                                             : true;
  if (!made || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input == Input::File) {
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  } else {
    // The duplicate made by dup2 does not inherit close-on-exec, so the child keeps 0, 1 and 2
    // while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing of this process (the stand-in gateway's sockets among others)
  // reaches the bridge: every descriptor it has above the three is its own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const std::string path = program("qm_connector").string();
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must stay unchanged until the spawn returns.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: a write end kept open in this process would stop reads
  // of the bridge's output from ever reaching end of file.
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + path);
  // Our end only: write_until_stalled needs writes that never block.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

BridgeProcess::~BridgeProcess() {
  // Once wait() has reaped the child its pid may belong to another process, so a recorded status
  // rules out the kill.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void BridgeProcess::write(std::string_view bytes) {
  if (write_until_stalled(bytes, std::chrono::seconds(60)) != bytes.size()) {
    throw std::runtime_error("the bridge stopped reading its standard input");
  }
}

std::size_t BridgeProcess::write_until_stalled(std::string_view bytes, std::chrono::milliseconds stall) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw std::runtime_error("write to the bridge's standard input");
    pollfd room{in_, POLLOUT, 0};
    // The stall time starts afresh after each accepted chunk, so the whole call may last much
    // longer than `stall`.
    const int ready = ::poll(&room, 1, static_cast<int>(stall.count()));
    if (ready == 0) break;  // taken nothing for `stall`
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll on the bridge's standard input");
  }
  return done;
}

void BridgeProcess::close_stdin() { close_fd(in_); }
void BridgeProcess::close_stdout() { close_fd(out_); }

std::optional<std::string> BridgeProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline is checked. If one read brings "a\nb\nc", two
    // calls return "a" and "b" without reading again, and "c" waits for its line feed.
    if (auto end = out_buffer_.find('\n'); end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line stays in out_buffer_, where stdout_rest() picks it up.
    if (n <= 0) return std::nullopt;
    out_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> BridgeProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string BridgeProcess::stderr_text() { return err_ < 0 ? std::string() : read_all(err_); }

std::string BridgeProcess::stdout_rest() {
  std::string rest = std::move(out_buffer_);
  out_buffer_.clear();
  if (out_ >= 0) rest += read_all(out_);
  return rest;
}

BridgeRun run_bridge(const std::vector<std::string>& args) {
  BridgeProcess bridge(args);
  bridge.close_stdin();
  auto status = bridge.wait(kDeadline);
  if (!status) throw std::runtime_error("the bridge did not end");
  return {*status, bridge.stdout_rest(), bridge.stderr_text()};
}

}  // namespace qm::test
