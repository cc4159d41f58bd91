#include "mcp/transport/child_process.hpp"

#include "core/async/runtime.hpp"
#include "core/unique_fd.hpp"
#include "mcp/transport/child_launch.hpp"
#include "mcp/transport/watcher/watcher.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::mcp {

namespace asio = boost::asio;

namespace {

UniqueFd open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return UniqueFd();
#endif
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

ExitStatus status_from_wait(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

std::atomic<std::size_t> g_unreaped{0};

// How long the owner's end waits for the watcher's hard stop before it kills the watcher itself.
constexpr std::chrono::milliseconds kHardStopWait{2000};

// The hard stops that a HardStopBatch on this thread takes over.
thread_local HardStopBatch* t_batch = nullptr;

}  // namespace

// Shared by the tasks that wait for, signal and reap one child.
struct ChildProcess::State {
  std::mutex mutex;
  int pid = -1;
  UniqueFd pidfd;
  std::optional<ExitStatus> reaped;

  ~State() {
    // The watcher is unreaped, so its pid cannot have been reused.
    if (pid > 0 && !reaped) {
      hard_stop();
      if (t_batch) {
        t_batch->take(pid, std::move(pidfd));
        return;
      }
      // The tree goes in moments; one of its processes that cannot die (stuck
      // in the kernel) must not hold the owner up for good.
      if (!exited_within(kHardStopWait)) ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      g_unreaped.fetch_sub(1);
    }
  }

  // The watcher's hard stop: it kills the server's whole tree at once, and
  // ends when nothing of it is left (watcher.h). Continued too, should anyone
  // have stopped it.
  void hard_stop() const {
    ::kill(pid, qm_watch_parent_death_signal());
    ::kill(pid, SIGCONT);
  }

  // Blocks until the watcher has exited (unreaped), or `limit` has passed.
  bool exited_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pidfd) {
        pollfd ready{pidfd.get(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
      } else {
        ::usleep(1000);
      }
    }
  }

  // Under `mutex`.
  std::optional<ExitStatus> peek() const {
    if (reaped) return reaped;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == 0) return std::nullopt;
    return status_from_siginfo(info);
  }
};

std::string ExitStatus::to_string() const {
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exited with status {}", code);
}

std::size_t unreaped_child_processes() { return g_unreaped.load(); }

HardStopBatch::HardStopBatch() : outer_(std::exchange(t_batch, this)) {}

void HardStopBatch::take(int pid, UniqueFd pidfd) { children_.push_back(Child{pid, std::move(pidfd)}); }

HardStopBatch::~HardStopBatch() {
  t_batch = outer_;
  // Each signalled as it was taken; now they all get the same time.
  const auto deadline = std::chrono::steady_clock::now() + kHardStopWait;
  auto exited = [](const Child& child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  };
  std::vector<const Child*> running;
  for (const auto& child : children_) running.push_back(&child);
  for (;;) {
    std::erase_if(running, [&](const Child* child) { return exited(*child); });
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (running.empty() || left.count() <= 0) break;
    // A pidfd becomes readable as its process exits; without one, a moment's pause.
    std::vector<pollfd> waits;
    for (const Child* child : running) {
      if (child->pidfd) waits.push_back(pollfd{child->pidfd.get(), POLLIN, 0});
    }
    const auto timeout = waits.size() == running.size() ? left.count() : std::min<long>(5, left.count());
    ::poll(waits.data(), waits.size(), static_cast<int>(timeout));
  }
  for (const Child* child : running) ::kill(child->pid, SIGKILL);
  for (const auto& child : children_) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_unreaped.fetch_sub(1);
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ChildProcess ChildProcess::adopt(int pid, UniqueFd our_stdin, UniqueFd our_stdout) {
  ChildProcess out;
  g_unreaped.fetch_add(1);
  out.state_->pid = pid;
  out.state_->pidfd = open_pidfd(pid);
  out.stdin_ = std::move(our_stdin);
  out.stdout_ = std::move(our_stdout);
  return out;
}

Expected<ChildProcess, TransportError> ChildProcess::spawn(const ProcessSpec& spec) {
  ignore_sigpipe();
  auto started = detail::start_watcher(spec);
  if (!started) return unexpected(std::move(started.error()));
  // Blocks until the start is over: the pipe ends or holds a failure.
  const int failure = detail::read_report(started->report.get()).value_or(0);
  if (failure != 0) {
    int status = 0;
    while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return unexpected(detail::spawn_error(failure));
  }
  return adopt(started->pid, std::move(started->our_stdin), std::move(started->our_stdout));
}

async::Task<Expected<ChildProcess, TransportError>> ChildProcess::start(ProcessSpec spec) {
  ignore_sigpipe();
  auto started = detail::start_watcher(spec);
  if (!started) co_return unexpected(std::move(started.error()));
  // Ours from its start on: abandoned at any step, it goes with its tree.
  ChildProcess out = adopt(started->pid, std::move(started->our_stdin), std::move(started->our_stdout));
  asio::posix::stream_descriptor report(co_await asio::this_coro::executor, started->report.release());
  std::optional<int> failure;
  bool abandoned = false;
  try {
    while (!failure) {
      co_await report.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      failure = detail::read_report(report.native_handle());
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    abandoned = true;
  }
  if (abandoned) {
    // A start nobody waits for: its tree gets the hard stop at once, and the
    // runtime's thread never blocks for its end.
    co_await asio::this_coro::reset_cancellation_state();
    co_await out.end_now();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (*failure != 0) {
    // The watcher exits as it reports; reaped here, without a wait of the thread's.
    co_await out.wait_exit();
    co_await out.terminate(std::chrono::milliseconds(0));
    co_return unexpected(detail::spawn_error(*failure));
  }
  co_return out;
}

async::Task<void> ChildProcess::end_now() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped || state_->peek()) co_return;
    state_->hard_stop();
  }
  if (co_await async::with_timeout(wait_exit(), kHardStopWait)) co_return;
  // Reaped as the object goes, at once.
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

std::optional<ExitStatus> ChildProcess::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->peek();
}

async::Task<ExitStatus> ChildProcess::wait_exit() {
  int fd = -1;
  {
    std::lock_guard lock(state_->mutex);
    if (auto status = state_->peek()) co_return *status;
    if (state_->pidfd) fd = ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  }
  if (fd >= 0) {
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
    // A pidfd becomes readable once the process has exited.
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  for (;;) {
    if (auto status = exit_status()) co_return *status;
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
}

async::Task<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
  int pid = -1;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) co_return *state_->reaped;
    pid = state_->pid;
    // The watcher relays it to the server's whole tree.
    if (!state_->peek()) ::kill(pid, SIGTERM);
  }
  co_await async::with_timeout(wait_exit(), grace);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) co_return *state_->reaped;
    // Whatever is left. The watcher is still unreaped, so its pid still names it.
    if (!state_->peek()) state_->hard_stop();
  }
  co_await wait_exit();
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = status_from_wait(status);
    g_unreaped.fetch_sub(1);
  }
  co_return *state_->reaped;
}

}  // namespace qm::mcp
