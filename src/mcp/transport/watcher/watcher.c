#define _GNU_SOURCE
#include "mcp/transport/watcher/watcher.h"

#include "mcp/transport/watcher/descendants.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int qm_watch_parent_death_signal(void) { return SIGRTMAX; }

__attribute__((noreturn)) void qm_watch_fail(int report_fd, int error) {
  ssize_t ignored = write(report_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

void qm_watch_close_from_to(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
  struct rlimit files;
  const unsigned limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1U << 20) ? (unsigned)files.rlim_cur
                                                                                               : 1U << 20;
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) close((int)fd);
}

/* Every catchable signal to `action`, except the `kept` ones (may be NULL), which go to their default. */
static void set_every_signal(void (*action)(int), const sigset_t* kept) {
  struct sigaction given;
  struct sigaction fallback;
  memset(&given, 0, sizeof given);
  memset(&fallback, 0, sizeof fallback);
  given.sa_handler = action;
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&given.sa_mask);
  sigemptyset(&fallback.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    /* The C library's own signals refuse; that is fine. */
    sigaction(signal, kept != NULL && sigismember(kept, signal) == 1 ? &fallback : &given, NULL);
  }
}

/* The server between fork and exec. */
__attribute__((noreturn)) static void run_server(const struct qm_watch_plan* plan, pid_t watcher) {
  set_every_signal(SIG_DFL, NULL);
  /* Killed with the watcher, whoever kills it. */
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) qm_watch_fail(plan->report_fd, errno);
  if (getppid() != watcher) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);

  int error = ENOENT;
  int denied = 0;
  for (int i = 0; i < plan->candidate_count; ++i) {
    execve(plan->candidates[i], plan->argv, plan->envp);
    error = errno;
    if (error == EACCES) {
      denied = 1;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  qm_watch_fail(plan->report_fd, error);
}

/* Ends as the server ended: its exit code, or killed by its signal. */
__attribute__((noreturn)) static void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    /* No core file of the watcher: the server's, if any, is written already. */
    prctl(PR_SET_DUMPABLE, 0);
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, NULL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    kill(getpid(), signal);
    _exit(128 + signal);  /* a signal that does not end a process */
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

/* Ends every process below this one, then ends as `status` says, or killed
 * by SIGKILL when that is not known. */
__attribute__((noreturn)) static void end_tree(pid_t watched, int status, int known) {
  qm_end_descendants(watched, &status, &known);
  end_as(known ? status : SIGKILL);
}

/* Forks the child that runs `run` (given this process's pid), and keeps
 * neither the report pipe nor the server's standard streams: the child has
 * them. */
static pid_t start_child(const struct qm_watch_plan* plan,
                         __attribute__((noreturn)) void (*run)(const struct qm_watch_plan*, pid_t)) {
  const pid_t parent = getpid();
  const pid_t child = _Fork();
  if (child < 0) qm_watch_fail(plan->report_fd, errno);
  if (child == 0) run(plan, parent);
  close(plan->report_fd);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) close(fd);
  return child;
}

/* The watcher's inner process: the server's parent and the subreaper of
 * what the server leaves behind. Its parent is the outer process, whose
 * relayed SIGTERM is the ordinary stop. */
__attribute__((noreturn)) static void watch_server(const struct qm_watch_plan* plan, pid_t outer) {
  const int death = qm_watch_parent_death_signal();
  /* Told when the outer process ends, however it ends. */
  if (prctl(PR_SET_PDEATHSIG, death) != 0) qm_watch_fail(plan->report_fd, errno);
  if (getppid() != outer) _exit(127);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t waited;
  sigprocmask(SIG_SETMASK, NULL, &waited); /* the outer process's: the three it waits for */

  const pid_t server = start_child(plan, run_server);

  int server_status = 0;
  int server_ended = 0;
  int stopping = 0; /* the outer process has relayed the stop's SIGTERM */
  int left_serving = 0; /* the server had ended before that, leaving others to serve */
  for (;;) {
    /* The outer process gone, whether or not its signal has come. */
    if (getppid() != outer) end_tree(server, server_status, server_ended);
    siginfo_t info;
    const int got = sigwaitinfo(&waited, &info);
    const int from_outer = got > 0 && info.si_code == SI_USER && info.si_pid == outer;
    if (got == death && from_outer) end_tree(server, server_status, server_ended);
    if (got == SIGTERM && from_outer && !stopping) {
      stopping = 1;
      left_serving = server_ended;
      /* Every process below, whatever group or session it has moved to. */
      qm_signal_descendants(SIGTERM);
    }
    int others = 1;
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended < 0 && errno == ECHILD) others = 0;
      if (ended <= 0) break;
      if (ended == server) {
        server_ended = 1;
        server_status = status;
      }
    }
    /* What the server left behind (the real server, when it was a launcher
     * that started one and left) is watched on until it ends. In an ordinary
     * stop the watcher ends with the server, ending what is left first; when
     * the server had left others serving before the stop, those are the
     * server now, and have the stop's grace to end. */
    if (server_ended && !others) end_as(server_status);
    if (server_ended && stopping && !left_serving) end_tree(server, server_status, 1);
  }
}

__attribute__((noreturn)) void qm_watch(const struct qm_watch_plan* plan) {
  const int death = qm_watch_parent_death_signal();
  prctl(PR_SET_NAME, "qm_watcher");
  /* What the inner process leaves when it is killed becomes ours. */
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  /* Open in the watcher, closed by the server's exec. */
  fcntl(plan->report_fd, F_SETFD, FD_CLOEXEC);

  /* Signals for the group are the server's: the watcher ignores them, and
   * waits for the three it acts on (SIGTERM and the death signal only from
   * the starting process, whose ordinary and hard stops they are; a waited
   * signal never ends the watcher). */
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, death);
  set_every_signal(SIG_IGN, &waited);
  sigprocmask(SIG_SETMASK, &waited, NULL);

  const pid_t inner = start_child(plan, watch_server);

  int stopping = 0;
  for (;;) {
    /* The starting process gone, whether or not its signal has come. */
    if (getppid() != plan->parent) {
      kill(inner, SIGKILL);
      end_tree(inner, 0, 0);
    }
    siginfo_t info;
    const int got = sigwaitinfo(&waited, &info);
    const int from_parent = got > 0 && info.si_code == SI_USER && info.si_pid == plan->parent;
    if (got == death && from_parent) {
      kill(inner, SIGKILL);
      end_tree(inner, 0, 0);
    }
    if (got == SIGTERM && from_parent && !stopping) {
      stopping = 1;
      kill(inner, SIGTERM);
    }
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      /* Once the inner process has ended, whatever it left (all of the
       * server's tree, when it was killed) is ours to end. */
      if (ended == inner) end_tree(inner, status, 1);
    }
  }
}
