#define _GNU_SOURCE
#include "mcp/transport/watcher/descendants.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* As many as one round finds; a larger tree is found over more rounds, as
 * the processes of the first are killed and what they leave comes up. */
#define QM_TREE_CAPACITY 8192

/* One round's processes; the watcher is single-threaded. */
static pid_t g_tree[QM_TREE_CAPACITY];

static char* append_text(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  *out = '\0';
  return out;
}

static char* append_number(char* out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return out;
}

static int in_tree(pid_t pid, int count) {
  for (int i = 0; i < count; ++i) {
    if (g_tree[i] == pid) return 1;
  }
  return 0;
}

/* The pids of one thread's children file (space-separated) appended to the tree. */
static void add_listed(int fd, int* count) {
  char buffer[4096];
  long value = -1;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else {
        if (value > 0 && *count < QM_TREE_CAPACITY && !in_tree((pid_t)value, *count)) g_tree[(*count)++] = (pid_t)value;
        value = -1;
      }
    }
  }
  if (value > 0 && *count < QM_TREE_CAPACITY && !in_tree((pid_t)value, *count)) g_tree[(*count)++] = (pid_t)value;
}

/* The children of every thread of `pid` appended to the tree. */
static void add_children(pid_t pid, int* count) {
  char path[64];
  append_text(append_number(append_text(path, "/proc/"), pid), "/task");
  const int tasks = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return;  /* gone meanwhile */
  char entries[4096];
  for (;;) {
    const ssize_t n = getdents64(tasks, entries, sizeof entries);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const struct dirent64* entry = (const struct dirent64*)(entries + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char file[64];
      append_text(append_text(file, entry->d_name), "/children");
      const int listed = openat(tasks, file, O_RDONLY | O_CLOEXEC);
      if (listed < 0) continue;  /* the thread ended meanwhile */
      add_listed(listed, count);
      close(listed);
    }
  }
  close(tasks);
}

/* Every descendant found now, parents before their children; their number. */
static int find_descendants(void) {
  int count = 0;
  add_children(getpid(), &count);
  for (int i = 0; i < count; ++i) add_children(g_tree[i], &count);
  return count;
}

void qm_signal_descendants(int signal) {
  const int count = find_descendants();
  for (int i = 0; i < count; ++i) kill(g_tree[i], signal);
  const pid_t own_group = getpgrp();
  for (int i = 0; i < count; ++i) {
    const pid_t group = getpgid(g_tree[i]);
    /* Only a group whose leader is one of ours: no other group is ours to end. */
    if (group > 0 && group != own_group && in_tree(group, count)) kill(-group, signal);
  }
}

void qm_end_descendants(pid_t watched, int* status, int* reaped) {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    qm_signal_descendants(SIGKILL);
    for (;;) {
      int ended_status = 0;
      const pid_t ended = waitpid(-1, &ended_status, WNOHANG);
      if (ended < 0 && errno == EINTR) continue;
      if (ended < 0) return; /* no child left */
      if (ended == 0) break;
      if (ended == watched) {
        *status = ended_status;
        *reaped = 1;
      }
    }
    /* A death, or a moment for an orphan to come up, before the next round. */
    const struct timespec pause = {0, 20 * 1000 * 1000};
    sigtimedwait(&child, NULL, &pause);
  }
}
