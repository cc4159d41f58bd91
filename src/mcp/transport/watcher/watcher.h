/* The watcher of one stdio server: the direct child of the process that
 * starts servers, leader of the server's process group, and the server's
 * parent. It runs the server with the standard streams it was given, keeps
 * none of them itself (the server's readers see their end when the server
 * ends), reaps whatever the server leaves behind (it is their subreaper), and
 * ends with the server's own status: the same exit code, or killed by the
 * same signal. It ends once the server has ended and nothing the server left
 * behind is still running (a launcher that starts the real server and leaves
 * leaves that server in the watcher's care), or, after the SIGTERM of an
 * ordinary stop from the starting process, as soon as the server has ended:
 * the stop's SIGKILL to the group then ends what is left. What a server that
 * had ended before the stop left serving is the server then, and has the
 * stop's grace to answer its SIGTERM. Signals sent to the group (that SIGTERM
 * among them) leave it alone; SIGKILL to the group ends it with everything
 * else.
 *
 * When the process that started it goes, or the thread of that process that
 * started it, however it ends, the watcher kills the whole group (SIGKILL):
 * that process sets the watcher's parent-death signal to
 * qm_watch_parent_death_signal() before anything else, and the watcher takes
 * that signal for the parent's end only when the parent sent it or the
 * watcher's parent has changed.
 *
 * It runs as its own small program (watcher_main.c, linked against the C
 * library only) or, where running that is refused, in the forked child of
 * the starting process without an exec; for the second it makes only
 * async-signal-safe calls.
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
  /* The process whose end ends the group. */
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

/* Runs the server and waits; never returns.
 * REQUIRES: the caller is the leader of the group, with every signal blocked,
 * the parent-death signal set, and the server's standard streams on 0, 1, 2. */
__attribute__((noreturn)) void qm_watch(const struct qm_watch_plan* plan);

#ifdef __cplusplus
}
#endif

#endif
