/* The descendants of the calling process, as the kernel lists them: the
 * children of each of its threads (/proc/PID/task/TID/children), their
 * children, and so on down. What a process of the tree leaves behind when
 * it ends comes to the nearest subreaper above it, so for a subreaper this
 * is every process below it, whatever group or session each has moved to.
 *
 * For the watcher (watcher.h): no allocation and async-signal-safe calls
 * only, since it also runs in the forked child of a threaded process.
 */
#ifndef QM_MCP_TRANSPORT_WATCHER_DESCENDANTS_H
#define QM_MCP_TRANSPORT_WATCHER_DESCENDANTS_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends `signal` to every descendant, parents before their children, and
 * to each process group that one of them leads (for what joins it in the
 * meantime). The caller's own group is left out: it holds the caller. */
void qm_signal_descendants(int signal);

/* Kills every descendant (SIGKILL) and reaps, again after each round, until
 * the caller has no child left: what a killed process leaves comes to the
 * caller as its subreaper, and is found in the next round. When `watched`
 * is reaped on the way, its wait status goes to `*status` and `*reaped` is
 * set. REQUIRES: SIGCHLD blocked. */
void qm_end_descendants(pid_t watched, int* status, int* reaped);

#ifdef __cplusplus
}
#endif

#endif
