// Compiled into every test program: a crash prints the crashing thread's
// stack to standard error before the process dies of its signal as it would
// have, so that a rare crash on a CI machine says where it happened. The
// sanitizers report crashes themselves and keep their own handlers.
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sanitized.hpp"

namespace {

using qm::test::kSanitized;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

void write_all(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Only what is safe in a signal handler, but for backtrace(), whose library
// is loaded before any crash (see install()).
void on_crash(int signal, siginfo_t* info, void*) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "\n*** signal %d (%s) at address %p in thread %ld; its stack:\n", signal,
                              sigabbrev_np(signal), info->si_addr, static_cast<long>(::syscall(SYS_gettid)));
  if (n > 0) write_all(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  // The handler was reset as it was entered (SA_RESETHAND): the faulting
  // instruction runs again once it returns, and the process dies of it.
}

bool install() {
  if (kSanitized) return false;
  void* warm[1];
  ::backtrace(warm, 1);  // loads libgcc's unwinder now, not inside the handler
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

[[maybe_unused]] const bool kInstalled = install();

}  // namespace
