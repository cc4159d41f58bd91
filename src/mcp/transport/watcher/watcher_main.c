/* The watcher as a program of its own:
 *   qm_watcher REPORT_FD PARENT_PID ENVIRONMENT_FD CANDIDATES ARGUMENTS CANDIDATE... ARGUMENT...
 * CANDIDATES paths to try for the program, ARGUMENTS arguments of the server.
 * ENVIRONMENT_FD is a sealed memory file holding the server's environment,
 * NAME=VALUE entries each ended by a NUL; it is read and closed before the
 * server starts. The environment never stands on the command line, which
 * every user of the machine can read (ps), since it holds API keys; and the
 * watcher itself runs with an empty environment: what the server is given
 * (LD_PRELOAD, the loader's and the C library's settings) is for the server
 * alone. See watcher.h. */
#include "mcp/transport/watcher/watcher.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

/* The environment read from `fd` (then closed) as a null-terminated array;
 * NULL with errno set when it cannot be read or an entry lacks its NUL. */
static char** read_environment(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return NULL;
  const size_t size = (size_t)info.st_size;
  char* text = malloc(size + 1);
  if (text == NULL) return NULL;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, text + got, size - got, (off_t)got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EINVAL;
      return NULL;
    }
    got += (size_t)n;
  }
  close(fd);
  if (size > 0 && text[size - 1] != '\0') {
    errno = EINVAL;
    return NULL;
  }
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += text[i] == '\0';
  char** out = malloc((count + 1) * sizeof *out);
  if (out == NULL) return NULL;
  size_t entry = 0;
  for (size_t begin = 0; begin < size; begin += strlen(text + begin) + 1) out[entry++] = text + begin;
  out[entry] = NULL;
  return out;
}

int main(int argc, char** argv) {
  long report_fd = -1;
  if (argc < 2 || !parse(argv[1], &report_fd) || report_fd < 0 || report_fd > INT_MAX) return 127;
  long parent = 0;
  long environment_fd = -1;
  long candidates = 0;
  long arguments = 0;
  if (argc < 8 || !parse(argv[2], &parent) || parent <= 0 || !parse(argv[3], &environment_fd) || environment_fd < 0 ||
      environment_fd > INT_MAX || !parse(argv[4], &candidates) || candidates < 1 || !parse(argv[5], &arguments) ||
      arguments < 1 || candidates + arguments != argc - 6) {
    qm_watch_fail((int)report_fd, EINVAL);
  }
  char** const first = argv + 6;
  struct qm_watch_plan plan;
  plan.report_fd = (int)report_fd;
  plan.parent = (pid_t)parent;
  plan.candidates = (const char* const*)first;
  plan.candidate_count = (int)candidates;
  plan.argv = terminated(first + candidates, arguments);
  if (plan.argv == NULL) qm_watch_fail(plan.report_fd, ENOMEM);
  plan.envp = read_environment((int)environment_fd);
  if (plan.envp == NULL) qm_watch_fail(plan.report_fd, errno != 0 ? errno : ENOMEM);
  qm_watch(&plan);
}
