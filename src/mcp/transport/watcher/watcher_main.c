/* The watcher as a program of its own:
 *   qm_watcher REPORT_FD PARENT_PID COUNT CANDIDATE... ARGUMENT...
 * COUNT candidate paths for the program, then the server's arguments; the
 * server's environment is the watcher's. See watcher.h. */
#include "mcp/transport/watcher/watcher.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

extern char** environ;

static int parse(const char* text, long* out) {
  char* end = NULL;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

int main(int argc, char** argv) {
  long report_fd = -1;
  if (argc < 2 || !parse(argv[1], &report_fd) || report_fd < 0 || report_fd > INT_MAX) return 127;
  long parent = 0;
  long count = 0;
  if (argc < 5 || !parse(argv[2], &parent) || parent <= 0 || !parse(argv[3], &count) || count < 1 ||
      count > argc - 5) {
    qm_watch_fail((int)report_fd, EINVAL);
  }
  struct qm_watch_plan plan;
  plan.report_fd = (int)report_fd;
  plan.parent = (pid_t)parent;
  plan.candidates = (const char* const*)(argv + 4);
  plan.candidate_count = (int)count;
  plan.argv = argv + 4 + count;
  plan.envp = environ;
  qm_watch(&plan);
}
