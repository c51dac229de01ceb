/* What both forms of morvane-guard (see main.c) do with the session: the
 * report, signals to processes, the wait for the end, and the connector's
 * process up to its exec. */

#include "guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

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
  (void)write_all(kGuardReportFd, text, strlen(text));
  close(kGuardReportFd);
}

void report_started(pid_t connector, const char* form) {
  char line[128];
  snprintf(line, sizeof line, GUARD_STARTED " %d %s\n", (int)connector, form);
  report(line);
}

void report_failure(const char* step, int error) {
  char line[96];
  snprintf(line, sizeof line, GUARD_FAILED " %s %d\n", step, error);
  report(line);
}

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

/* Reads what is pending on the signal descriptor, at most kReapBatch
 * signals (the tree's processes may send the guard signals as fast as they
 * like); answers 1 when it held a signal that asks the guard to end
 * (SIGTERM, SIGINT, SIGHUP). */
static int drain_signals(int sigfd) {
  int end = 0;
  struct signalfd_siginfo info;
  for (int i = 0; i < kReapBatch && read(sigfd, &info, sizeof info) == (ssize_t)sizeof info; ++i) {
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

/* What one batch of reaping found. */
enum Reaped {
  kReapedAll,   /* no ended child waits any more */
  kReapedBatch, /* kReapBatch reaped: more may wait */
  kKeepEnded,   /* `keep` has ended (it stays unreaped), or no child is left */
};

/* Reaps at most kReapBatch ended children but `keep`. */
static enum Reaped reap_orphans(pid_t keep) {
  for (int i = 0; i < kReapBatch; ++i) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return kKeepEnded; /* no child at all */
    }
    if (info.si_pid == 0) return kReapedAll;
    if (info.si_pid == keep) return kKeepEnded;
    (void)waitpid(info.si_pid, NULL, WNOHANG);
  }
  return kReapedBatch;
}

enum { kWatchedMax = 4 };

void wait_for_end(const struct Session* session, pid_t child, const int* watched, size_t count) {
  struct pollfd fds[3 + kWatchedMax];
  nfds_t n_fds = 0;
  int missing = session->client_fd < 0;
  fds[n_fds++] = (struct pollfd){kGuardLifelineFd, POLLIN, 0};
  fds[n_fds++] = (struct pollfd){session->sigfd, POLLIN, 0};
  if (session->client_fd >= 0) fds[n_fds++] = (struct pollfd){session->client_fd, POLLIN, 0};
  for (size_t i = 0; i < count && i < kWatchedMax; ++i) {
    if (watched[i] >= 0) {
      fds[n_fds++] = (struct pollfd){watched[i], POLLIN, 0};
    } else {
      missing = 1;
    }
  }
  /* After a full batch the next look does not wait: more orphans may be
   * ready to reap. */
  int more = 0;
  for (;;) {
    int n = poll(fds, n_fds, more ? 0 : missing ? 50 : -1);
    if (n < 0 && errno != EINTR) return;
    if (n > 0) {
      if (fds[0].revents != 0) {
        char byte;
        ssize_t r = read(kGuardLifelineFd, &byte, 1);
        /* The client never writes to it. */
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
      }
      for (nfds_t i = 2; i < n_fds; ++i) {
        if (fds[i].revents != 0) return;
      }
    }
    if (drain_signals(session->sigfd)) return;
    if (session->client_fd < 0 && getppid() != session->client) return;
    const enum Reaped reaped = reap_orphans(child);
    if (reaped == kKeepEnded) return;
    more = reaped == kReapedBatch;
  }
}

int send_start(int sock, int error) {
  ssize_t n;
  do {
    n = send(sock, &error, sizeof error, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == (ssize_t)sizeof error ? 0 : -1;
}

int receive_start(int sock, int* error, pid_t* sender) {
  char control[CMSG_SPACE(sizeof(struct ucred))];
  struct iovec iov = {error, sizeof *error};
  struct msghdr header;
  memset(&header, 0, sizeof header);
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &header, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return 0;
  if (n != (ssize_t)sizeof *error) return -1;
  if (sender == NULL) return 1;
  *sender = -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != NULL; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      *sender = cred.pid;
    }
  }
  return 1;
}

void exec_connector(const struct Session* session, int sock, int error) {
  (void)setpgid(0, 0);
  if (error == 0) {
    (void)sigprocmask(SIG_SETMASK, &session->saved, NULL);
    execve(session->argv[0], session->argv + 1, environ);
    error = errno;
  }
  (void)send_start(sock, error);
  _exit(kNotStarted);
}
