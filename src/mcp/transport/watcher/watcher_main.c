/* The watcher as a program of its own, started with posix_spawn:
 *   qm_watcher REPORT_FD PARENT_PID PARENT_THREAD ENVIRONMENT_FD CANDIDATES ARGUMENTS CANDIDATE... ARGUMENT...
 * CANDIDATES paths to try for the program, ARGUMENTS arguments of the server.
 * ENVIRONMENT_FD is a sealed memory file holding the server's environment,
 * NAME=VALUE entries each ended by a NUL; it is read and closed before the
 * server starts. The environment never stands on the command line, which
 * every user of the machine can read (ps), since it holds API keys; and the
 * watcher itself runs with an empty environment: what the server is given
 * (LD_PRELOAD, the loader's and the C library's settings) is for the server
 * alone. See watcher.h.
 *
 * It starts as leader of a process group of its own with every signal
 * blocked, as qm_watch requires; the one thing its starter cannot do for it
 * before the exec is the death signal, bound to the thread PARENT_THREAD of
 * PARENT_PID that started it, so it asks for that first, then makes sure
 * that thread had not ended before (nobody would send the signal then). Of
 * the descriptors it is given it keeps the standard three, REPORT_FD and
 * ENVIRONMENT_FD, and closes the rest (its own program among them). */
#define _GNU_SOURCE
#include "mcp/transport/watcher/watcher.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

/* Every descriptor above the standard three but `a` and `b`. */
static void close_all_but(int a, int b) {
  const unsigned low = (unsigned)(a < b ? a : b);
  const unsigned high = (unsigned)(a < b ? b : a);
  qm_watch_close_from_to(STDERR_FILENO + 1, low - 1);
  qm_watch_close_from_to(low + 1, high - 1);
  if (high < ~0U) qm_watch_close_from_to(high + 1, ~0U);
}

int main(int argc, char** argv) {
  long report_fd = -1;
  if (argc < 2 || !parse(argv[1], &report_fd) || report_fd <= STDERR_FILENO || report_fd > INT_MAX) return 127;
  long parent = 0;
  long thread = 0;
  long environment_fd = -1;
  long candidates = 0;
  long arguments = 0;
  if (argc < 9 || !parse(argv[2], &parent) || parent <= 0 || !parse(argv[3], &thread) || thread <= 0 ||
      !parse(argv[4], &environment_fd) || environment_fd <= STDERR_FILENO || environment_fd > INT_MAX ||
      environment_fd == report_fd || !parse(argv[5], &candidates) || candidates < 1 || !parse(argv[6], &arguments) ||
      arguments < 1 || candidates + arguments != argc - 7) {
    qm_watch_fail((int)report_fd, EINVAL);
  }
  /* Told when the thread that started it ends, however its process ends. */
  if (prctl(PR_SET_PDEATHSIG, qm_watch_parent_death_signal()) != 0) qm_watch_fail((int)report_fd, errno);
  if (getppid() != (pid_t)parent || syscall(SYS_tgkill, (pid_t)parent, (pid_t)thread, 0) != 0) _exit(127);
  close_all_but((int)report_fd, (int)environment_fd);

  char** const first = argv + 7;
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
