/* The watcher of one stdio server: two processes of ours above it. The
 * outer one is the direct child of the process that starts servers and
 * leader of the server's process group; the inner one, its only child, is
 * the server's parent. Both are subreapers: what the server leaves behind
 * comes to the inner one, and what the inner one leaves when it is killed
 * comes to the outer one, which has no other child and so knows that all of
 * it is the server's.
 *
 * The inner process runs the server with the standard streams it was given
 * (neither keeps any of them, so the server's readers see their end when
 * the server ends), reaps whatever the server leaves behind, and ends with
 * the server's own status: the same exit code, or killed by the same
 * signal. It ends once the server has ended and nothing the server left
 * behind is still running (a launcher that starts the real server and
 * leaves leaves that server in the watcher's care). The outer one ends as
 * the inner one ended, once nothing is left below it.
 *
 * The starting process stops a server with SIGTERM to the outer process,
 * which relays it: the inner one sends it to every process below it,
 * whatever group or session each has moved to (descendants.h), and once the
 * server has ended kills what is left. What a server that had ended before
 * the stop left serving is the server then, and has the stop's grace to
 * answer. The starting process's death signal (below) from that process is
 * the hard stop: the outer process kills the inner one and every process
 * below, round after round, until it has no child left. Signals that others
 * send to the group leave both alone; they are the server's.
 *
 * When the process that started it goes, or the thread of that process that
 * started it, however it ends, the outer process does the same as for the
 * hard stop: the outer one's parent-death signal is set to
 * qm_watch_parent_death_signal() before anything else (by the watcher's
 * program as its first step, or by the forked child), and the watcher takes
 * that signal for the parent's end only when the parent sent it or the
 * watcher's parent has changed. When the outer process is killed, the inner
 * one (whose parent-death signal it is then) ends everything below it the
 * same way; when the inner one is killed, its server gets SIGKILL and the
 * outer one ends the rest.
 *
 * It runs as its own small program (watcher_main.c, linked against the C
 * library only, started with posix_spawn) or, where running that is
 * refused, in the forked child of the starting process without an exec;
 * for the second it makes only async-signal-safe calls.
 */
#ifndef QM_MCP_TRANSPORT_WATCHER_WATCHER_H
#define QM_MCP_TRANSPORT_WATCHER_WATCHER_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qm_watch_plan {
  /* A failed start writes its errno here (an int) and the watcher exits
   * with status 127; a started server closes it. */
  int report_fd;
  /* The process that starts the watcher: its end, its SIGTERM and its
   * death signal end the server's tree. */
  pid_t parent;
  /* The paths to try for the program, in order, as execvp would. */
  const char* const* candidates;
  int candidate_count;
  /* The server's arguments (argv[0] first, null-terminated) and environment. */
  char* const* argv;
  char* const* envp;
};

/* The parent-death signal the watcher expects (a real-time signal, so that
 * one sent by someone else to the group never hides it). */
int qm_watch_parent_death_signal(void);

/* A start that failed with `error`: writes it to the report pipe and exits
 * with status 127. */
__attribute__((noreturn)) void qm_watch_fail(int report_fd, int error);

/* Closes the descriptors from `first` to `last`, both included (at most up
 * to the descriptor limit where the kernel has no close_range).
 * Async-signal-safe. */
void qm_watch_close_from_to(unsigned first, unsigned last);

/* Runs the server and waits; never returns.
 * REQUIRES: the caller is the leader of the group, with every signal blocked,
 * the parent-death signal set, and the server's standard streams on 0, 1, 2. */
__attribute__((noreturn)) void qm_watch(const struct qm_watch_plan* plan);

#ifdef __cplusplus
}
#endif

#endif
