/* morvane-guard: runs the connector so that nothing it starts outlives the
 * client.
 *
 *   morvane-guard [--tree] PROGRAM ARGV0 [ARG...]
 *
 * The client starts this program as its own child and the leader of a new
 * process group, with the connector's environment, working directory and
 * standard streams, the read end of a lifeline pipe at descriptor 3 (the
 * client alone holds the write end) and the write end of a report pipe at
 * descriptor 4. At its start the guard takes a pidfd of its parent, checked
 * to be the process that started it, so that it sees the client's end
 * itself: a lifeline that someone else opened again for writing (through
 * /proc/<guard>/fd/3) changes nothing.
 *
 * The connector's session runs in a container that the kernel ends as one
 * (container.c): a PID namespace of its own, made by the guard alone (root,
 * or a process with CAP_SYS_ADMIN) or inside a new user namespace that maps
 * the user's own uid and gid to themselves (an ordinary user, where the
 * machine lets one make a user namespace). Its first process, pid 1 there,
 * is a small init of ours, a child of the guard that never runs other code:
 * it starts PROGRAM with ARGV0 and the ARGs as the leader of a process
 * group of its own, reaps every orphan of the namespace, and exits when the
 * connector has exited. The namespaces are made by that child, and its maps
 * written from here before it does anything, so that a refusal at any step
 * leaves the guard as it was. The end of the init ends every process of the
 * namespace, whatever its session, group, depth, state or visibility, and
 * no process can leave a PID namespace. The init dies with the guard
 * (parent-death signal), so a guard killed from outside takes the session
 * with it.
 *
 * Where the machine refuses the namespace (or with --tree, which only tests
 * give), the guard instead becomes a child subreaper, starts the connector
 * as its own child, and at the end walks the whole tree of its descendants
 * (tree.c), stopping each with SIGSTOP so that none can fork again, walking
 * again until no new process appears, and then kills them all and reaps. A
 * start where neither works reports "failed isolation <errno>".
 *
 * In both forms the guard:
 *   - writes one report line to descriptor 4 and closes it:
 *      "started <pid>\n" (the connector's pid as the client sees it), once
 *      the connector's exec succeeded, or "failed <step> <errno>\n" when a
 *      step failed (step "exec": the connector program could not be
 *      started); a connector's process that ends before its exec always
 *      says why first;
 *   - drops its copies of the standard streams;
 *   - waits until the lifeline reaches its end (the client closed it to
 *      stop the connector, or ended), the client has ended (its pidfd), or
 *      the connector has exited (its own pidfd: a tracer that never waits
 *      hides its end from its parent, not from a pidfd); SIGTERM, SIGINT
 *      and SIGHUP count as the lifeline's end (the client's stop sends
 *      SIGTERM besides closing the lifeline);
 *   - ends the session, and exits with 0 once every process of it is gone,
 *      or with 1 once kEndLimitMs have passed since the end began (a process
 *      in an uninterruptible wait, or out of the user's reach). The bound is
 *      checked between every two steps of the end, never only between
 *      rounds.
 *
 * libc only; single-threaded. */

#include "guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int write_all(int fd, const char* bytes, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    len -= (size_t)n;
  }
  return 0;
}

static void report(const char* text) {
  (void)write_all(kReportFd, text, strlen(text));
  close(kReportFd);
}

void report_started(pid_t connector) {
  char line[64];
  snprintf(line, sizeof line, "started %d\n", (int)connector);
  report(line);
}

void report_failure(const char* step, int error) {
  char line[96];
  snprintf(line, sizeof line, "failed %s %d\n", step, error);
  report(line);
}

static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return (int)syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int send_signal(int pidfd, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return (int)syscall(SYS_pidfd_send_signal, pidfd, signal, NULL, 0);
#else
  (void)pidfd;
#endif
  return kill(pid, signal);
}

void kill_child(pid_t pid) {
  int fd = open_pidfd(pid);
  (void)send_signal(fd, pid, SIGKILL);
  if (fd >= 0) close(fd);
}

void reap(pid_t pid) {
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

long long min_ll(long long a, long long b) { return a < b ? a : b; }

long long now_ms(void) {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Reads what is pending on the signal descriptor; answers 1 when it held a
 * signal that asks the guard to end (SIGTERM, SIGINT, SIGHUP). */
static int drain_signals(int sigfd) {
  int end = 0;
  struct signalfd_siginfo info;
  while (read(sigfd, &info, sizeof info) == (ssize_t)sizeof info) {
    if (info.ssi_signo != SIGCHLD) end = 1;
  }
  return end;
}

int pause_for_child(int sigfd, int ms) {
  struct pollfd p = {sigfd, POLLIN, 0};
  const int n = poll(&p, 1, ms < 0 ? 0 : ms);
  (void)drain_signals(sigfd);
  return n > 0;
}

/* Reaps every ended child but `keep`; answers 1 once `keep` has ended (it
 * stays unreaped) or no child is left. */
static int reap_orphans(pid_t keep) {
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return 1; /* no child at all */
    }
    if (info.si_pid == 0) return 0;
    if (info.si_pid == keep) return 1;
    (void)waitpid(info.si_pid, NULL, WNOHANG);
  }
}

enum { kWatchedMax = 4 };

void wait_for_end(const struct Session* session, pid_t child, const int* watched, size_t count) {
  struct pollfd fds[3 + kWatchedMax];
  nfds_t n_fds = 0;
  int missing = session->client_fd < 0;
  fds[n_fds++] = (struct pollfd){kLifelineFd, POLLIN, 0};
  fds[n_fds++] = (struct pollfd){session->sigfd, POLLIN, 0};
  if (session->client_fd >= 0) fds[n_fds++] = (struct pollfd){session->client_fd, POLLIN, 0};
  for (size_t i = 0; i < count && i < kWatchedMax; ++i) {
    if (watched[i] >= 0) {
      fds[n_fds++] = (struct pollfd){watched[i], POLLIN, 0};
    } else {
      missing = 1;
    }
  }
  for (;;) {
    int n = poll(fds, n_fds, missing ? 50 : -1);
    if (n < 0 && errno != EINTR) return;
    if (n > 0) {
      if (fds[0].revents != 0) {
        char byte;
        ssize_t r = read(kLifelineFd, &byte, 1);
        /* The client never writes to it. */
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
      }
      for (nfds_t i = 2; i < n_fds; ++i) {
        if (fds[i].revents != 0) return;
      }
    }
    if (drain_signals(session->sigfd)) return;
    if (session->client_fd < 0 && getppid() != session->client) return;
    if (reap_orphans(child)) return;
  }
}

void drop_standard_streams(int also_input) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = also_input ? 0 : 1; fd <= 2; ++fd) {
    if (null_fd >= 0) {
      (void)dup2(null_fd, fd);
    } else {
      close(fd);
    }
  }
  if (null_fd > 2) close(null_fd);
}

long read_children(const char* path, const pid_t** pids) {
  static char* text;
  static size_t text_capacity;
  static pid_t* found;
  static size_t found_capacity;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t size = 0;
  int failed = 0;
  for (;;) {
    if (size + 4096 > text_capacity) {
      char* bigger = realloc(text, text_capacity + 65536);
      if (bigger == NULL) {
        failed = 1;
        break;
      }
      text = bigger;
      text_capacity += 65536;
    }
    ssize_t n = read(fd, text + size, text_capacity - size - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    size += (size_t)n;
  }
  close(fd);
  if (failed) return -1;
  text[size] = '\0';
  /* "pid pid ... ": one pid at least every two bytes. */
  if (size / 2 + 1 > found_capacity) {
    pid_t* bigger = realloc(found, (size / 2 + 1) * sizeof *found);
    if (bigger == NULL) return -1;
    found = bigger;
    found_capacity = size / 2 + 1;
  }
  long count = 0;
  for (char* at = text; *at != '\0';) {
    char* stop;
    const long child = strtol(at, &stop, 10);
    if (stop == at) break;
    at = stop;
    if (child > 0) found[count++] = (pid_t)child;
  }
  *pids = found;
  return count;
}

int main(int argc, char** argv) {
  if (!is_open(kReportFd)) return 125;
  if (fcntl(kReportFd, F_SETFD, FD_CLOEXEC) < 0) {
    report_failure("report", errno);
    return 125;
  }
  if (!is_open(kLifelineFd)) {
    report_failure("lifeline", EBADF);
    return 125;
  }
  if (fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC) < 0) {
    report_failure("lifeline", errno);
    return 125;
  }
  int first = 1;
  int tree_only = 0;
  if (argc > 1 && strcmp(argv[1], "--tree") == 0) {
    tree_only = 1;
    first = 2;
  }
  if (argc - first < 2) {
    report_failure("arguments", EINVAL);
    return 125;
  }

  struct Session session;
  session.argv = argv + first;
  /* The pidfd names the parent only if the guard is still its child once it
   * is open: a parent that ended before is not the client any more. */
  session.client = getppid();
  session.client_fd = open_pidfd(session.client);
  if (getppid() != session.client) {
    report_failure("client", ESRCH);
    return 125;
  }

  /* These signals are read from a descriptor: SIGCHLD, and those that ask
   * the guard to end, which end the session as the lifeline's end does. The
   * connector gets the mask back. */
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &handled, &session.saved) < 0) {
    report_failure("signals", errno);
    return 125;
  }
  session.sigfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (session.sigfd < 0) {
    report_failure("signals", errno);
    return 125;
  }
  if (!tree_only) (void)run_container(&session);
  run_tree(&session);
}
