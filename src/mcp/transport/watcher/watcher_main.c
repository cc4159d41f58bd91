/* The watcher as a program of its own:
 *   qm_watcher REPORT_FD PARENT_PID CANDIDATES ARGUMENTS CANDIDATE... ARGUMENT... VARIABLE...
 * CANDIDATES paths to try for the program, ARGUMENTS arguments of the server,
 * then its environment, NAME=VALUE each. The watcher itself runs with an
 * empty environment: what the server is given (LD_PRELOAD, the loader's and
 * the C library's settings) is for the server alone. See watcher.h. */
#include "mcp/transport/watcher/watcher.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

static int parse(const char* text, long* out) {
  char* end = NULL;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

/* A null-terminated copy of `count` pointers from `from`. */
static char** terminated(char** from, long count) {
  char** out = malloc((size_t)(count + 1) * sizeof *out);
  if (out == NULL) return NULL;
  for (long i = 0; i < count; ++i) out[i] = from[i];
  out[count] = NULL;
  return out;
}

int main(int argc, char** argv) {
  long report_fd = -1;
  if (argc < 2 || !parse(argv[1], &report_fd) || report_fd < 0 || report_fd > INT_MAX) return 127;
  long parent = 0;
  long candidates = 0;
  long arguments = 0;
  if (argc < 7 || !parse(argv[2], &parent) || parent <= 0 || !parse(argv[3], &candidates) || candidates < 1 ||
      !parse(argv[4], &arguments) || arguments < 1 || candidates + arguments > argc - 5) {
    qm_watch_fail((int)report_fd, EINVAL);
  }
  char** const first = argv + 5;
  struct qm_watch_plan plan;
  plan.report_fd = (int)report_fd;
  plan.parent = (pid_t)parent;
  plan.candidates = (const char* const*)first;
  plan.candidate_count = (int)candidates;
  plan.argv = terminated(first + candidates, arguments);
  plan.envp = terminated(first + candidates + arguments, argc - 5 - candidates - arguments);
  if (plan.argv == NULL || plan.envp == NULL) qm_watch_fail(plan.report_fd, ENOMEM);
  qm_watch(&plan);
}
