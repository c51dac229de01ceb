/* morvane-guard: runs the connector so that nothing it starts outlives the
 * client.
 *
 *   morvane-guard [--tree] PROGRAM ARGV0 [ARG...]
 *
 * The client starts this program as the leader of a new process group, with
 * the connector's environment, working directory and standard streams, the
 * read end of a lifeline pipe at descriptor 3 (the client alone holds the
 * write end) and the write end of a report pipe at descriptor 4.
 *
 * The connector's session runs in a container that the kernel ends as one:
 * a PID namespace of its own, made by the guard alone (root, or a process
 * with CAP_SYS_ADMIN) or inside a new user namespace that maps the user's
 * own uid and gid to themselves (an ordinary user, where the machine lets
 * one make a user namespace). Its first process, pid 1 there, is a small
 * init of ours, a fork of the guard that never runs other code: it starts
 * PROGRAM with ARGV0 and the ARGs as the leader of a process group of its
 * own, reaps every orphan of the namespace, and exits when the connector
 * has exited. The end of that init ends every process of the namespace,
 * whatever its session, group, depth, state or visibility, and no process
 * can leave a PID namespace. The init dies with the guard (parent-death
 * signal), so a guard killed from outside takes the session with it.
 *
 * Where the machine refuses the namespace (or with --tree, which only tests
 * give), the guard instead becomes a child subreaper, starts the connector
 * as its own child, and at the end walks the whole tree of its descendants
 * (each process's /proc/PID/task/TID/children), stopping each with SIGSTOP
 * so that none can fork again, walking again until no new process appears,
 * and then kills them all and reaps; see end_tree. A start where neither
 * works reports "failed isolation <errno>".
 *
 * In both forms the guard:
 *   - writes one report line to descriptor 4 and closes it:
 *      "started <pid>\n" (the connector's pid as the client sees it), or
 *      "failed <step> <errno>\n" when a step failed (step "exec": the
 *      connector program could not be started);
 *   - drops its copies of the standard streams;
 *   - waits until the lifeline reaches its end (the client closed it to
 *      stop the connector, or ended, by whatever means) or the connector has
 *      exited; SIGTERM, SIGINT and SIGHUP count as the lifeline's end;
 *   - ends the session, and exits with 0 once every process of it is gone,
 *      or with 1 once kEndLimitMs have passed since the end began (a process
 *      in an uninterruptible wait, or out of the user's reach). The bound is
 *      checked between every two steps of the end, never only between
 *      rounds.
 *
 * libc only; single-threaded. */

#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kLifelineFd = 3, kReportFd = 4 };

/* The end's bound, from its first step. */
enum { kEndLimitMs = 3000 };
/* The longest pause in the container's end between two looks at its init. */
enum { kRoundPauseMaxMs = 50 };
/* After a round of the tree's end has killed what it found, the next walk
 * starts once no child has ended for this long. */
enum { kSettleMs = 10 };

static int write_all(int fd, const char* bytes, size_t len) {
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

static void report_failure(const char* step, int error) {
  char line[96];
  snprintf(line, sizeof line, "failed %s %d\n", step, error);
  report(line);
}

static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

static int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return (int)syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

/* `signal` to a process through its pidfd (-1: none), else by pid. */
static int send_signal(int pidfd, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return (int)syscall(SYS_pidfd_send_signal, pidfd, signal, NULL, 0);
#else
  (void)pidfd;
#endif
  return kill(pid, signal);
}

static void kill_child(pid_t pid) {
  int fd = open_pidfd(pid);
  (void)send_signal(fd, pid, SIGKILL);
  if (fd >= 0) close(fd);
}

static long long min_ll(long long a, long long b) { return a < b ? a : b; }

static long long now_ms(void) {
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

/* Waits until a child ends or `ms` have passed; answers 1 when one ended. */
static int pause_for_child(int sigfd, int ms) {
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

/* Waits for the end of the lifeline (or an error on it), a signal that asks
 * for the end, or the end of the child `watched` (its pidfd, -1: none, then
 * polled every 50 ms). Reaps other children meanwhile. */
static void wait_for_end(pid_t watched, int pidfd, int sigfd) {
  for (;;) {
    struct pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = (struct pollfd){kLifelineFd, POLLIN, 0};
    fds[count++] = (struct pollfd){sigfd, POLLIN, 0};
    if (pidfd >= 0) fds[count++] = (struct pollfd){pidfd, POLLIN, 0};
    int n = poll(fds, count, pidfd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[0].revents != 0) {
      char byte;
      ssize_t r = read(kLifelineFd, &byte, 1);
      /* The client never writes to it. */
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
    if (drain_signals(sigfd)) return;
    if (reap_orphans(watched)) return;
  }
}

/* The standard streams belong to the connector alone: with them closed
 * here, its pipes end when its session ends. */
static void drop_standard_streams(int also_input) {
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

/* ---- The container ---------------------------------------------------- */

static int write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = write_all(fd, text, strlen(text));
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

/* Makes the PID namespace the guard's next child starts. Answers 0, or the
 * errno of the refusal. A user namespace is made only where the PID
 * namespace alone is refused; its maps hold the user's own uid and gid and
 * nothing else (supplementary groups stay as they are and cannot be
 * dropped: setgroups is denied there). */
static int make_container(void) {
  if (unshare(CLONE_NEWPID) == 0) return 0;
  if (errno != EPERM) return errno;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return errno;
  char map[64];
  snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
  if (write_file("/proc/self/uid_map", map) != 0) return errno ? errno : EIO;
  if (write_file("/proc/self/setgroups", "deny\n") != 0 && errno != ENOENT) return errno ? errno : EIO;
  snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
  if (write_file("/proc/self/gid_map", map) != 0) return errno ? errno : EIO;
  return 0;
}

/* What the connector's process sends the guard on the start socket before
 * its exec: its pid, which the kernel hands over as the guard sees it (the
 * credentials of the message), and then, only when the exec failed, its
 * errno. */
struct StartMessage {
  int exec_error;
};

static int send_start(int sock, int exec_error) {
  struct StartMessage message = {exec_error};
  ssize_t n;
  do {
    n = send(sock, &message, sizeof message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == (ssize_t)sizeof message ? 0 : -1;
}

/* Reads one start message; answers 1 with it (and the sender's pid as the
 * guard sees it), 0 at the end of the socket, -1 on a failed read. */
static int receive_start(int sock, struct StartMessage* message, pid_t* sender) {
  char control[CMSG_SPACE(sizeof(struct ucred))];
  struct iovec iov = {message, sizeof *message};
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
  if (n != (ssize_t)sizeof *message) return -1;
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

/* The init of the container, pid 1 there: it never returns. `guard_pidfd`
 * tells whether the guard ended before the parent-death signal was set. */
static void run_init(char** argv, int sigfd, const sigset_t* saved, int sock, int guard_pidfd) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (guard_pidfd >= 0) {
    struct pollfd p = {guard_pidfd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(127);
    close(guard_pidfd);
  }
  close(kLifelineFd);
  close(kReportFd);
  close(sigfd);
  pid_t connector = fork();
  if (connector < 0) {
    (void)send_start(sock, errno);
    _exit(127);
  }
  if (connector == 0) {
    /* The connector leads a group of its own (the init sets it too, so it
     * holds whichever runs first) and gets the client's signal mask back.
     * The start socket goes away at the exec. */
    (void)setpgid(0, 0);
    (void)sigprocmask(SIG_SETMASK, saved, NULL);
    if (send_start(sock, 0) != 0) _exit(127);
    execve(argv[0], argv + 1, environ);
    (void)send_start(sock, errno);
    _exit(127);
  }
  (void)setpgid(connector, connector);
  close(sock);
  drop_standard_streams(1);
  /* SIGCHLD stays blocked: the waits below need no handler. Every orphan of
   * the namespace comes here; the connector's end ends the init, and with
   * it the namespace. */
  for (;;) {
    int status = 0;
    pid_t ended = waitpid(-1, &status, 0);
    if (ended == connector) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (ended < 0 && errno == ECHILD) _exit(0);
  }
}

/* The guard's part of the container's start: forks the init, reads the
 * connector's start, reports it, and waits for the end; then kills the init
 * and awaits its end, which the kernel gives only once every process of the
 * namespace is gone. Never returns. */
static void run_container(char** argv, int sigfd, const sigset_t* saved) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) < 0) {
    report_failure("socket", errno);
    _exit(125);
  }
  const int on = 1;
  if (setsockopt(sockets[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    report_failure("socket", errno);
    _exit(125);
  }
  const int guard_pidfd = open_pidfd(getpid());
  pid_t init = fork();
  if (init < 0) {
    report_failure("fork", errno);
    _exit(125);
  }
  if (init == 0) {
    close(sockets[0]);
    run_init(argv, sigfd, saved, sockets[1], guard_pidfd);
  }
  if (guard_pidfd >= 0) close(guard_pidfd);
  close(sockets[1]);
  const int pidfd = open_pidfd(init);

  struct StartMessage message;
  pid_t connector = -1;
  int got = receive_start(sockets[0], &message, &connector);
  int exec_error = got == 1 ? message.exec_error : EIO;
  if (got == 1 && exec_error == 0) {
    pid_t ignored;
    got = receive_start(sockets[0], &message, &ignored);
    if (got != 0) exec_error = got == 1 ? message.exec_error : EIO;
  }
  close(sockets[0]);
  if (exec_error != 0 || connector <= 0) {
    kill_child(init);
    while (waitpid(init, NULL, 0) < 0 && errno == EINTR) {
    }
    report_failure("exec", exec_error != 0 ? exec_error : EIO);
    _exit(125);
  }

  char line[64];
  snprintf(line, sizeof line, "started %d\n", (int)connector);
  report(line);
  drop_standard_streams(0);

  wait_for_end(init, pidfd, sigfd);

  const long long deadline = now_ms() + kEndLimitMs;
  (void)send_signal(pidfd, init, SIGKILL);
  for (;;) {
    pid_t reaped = waitpid(init, NULL, WNOHANG);
    if (reaped == init || (reaped < 0 && errno == ECHILD)) _exit(0);
    const long long left = deadline - now_ms();
    if (left <= 0) _exit(1);
    pause_for_child(sigfd, left < kRoundPauseMaxMs ? (int)left : kRoundPauseMaxMs);
  }
}

/* ---- The tree, where no container can be made ------------------------- */

/* The processes found in one round: pids with their pidfds (-1: none, the
 * kill goes by pid) and what the round knows of each. */
enum { kSeenUnreadable = 1 };
struct Tree {
  pid_t* pids;
  int* fds;
  unsigned char* marks;
  size_t count, capacity;
  /* One bit per pid: found in this round. */
  unsigned char* found;
  size_t pid_limit;
  long long deadline;
};

static int past(const struct Tree* tree) { return now_ms() >= tree->deadline; }

static void tree_add(struct Tree* tree, pid_t pid) {
  if (pid <= 0) return;
  if (tree->found == NULL || (size_t)pid >= tree->pid_limit) {
    (void)kill(pid, SIGKILL); /* no room to keep it: its children come next round */
    return;
  }
  if (tree->found[(size_t)pid / 8] & (1u << (pid % 8))) return;
  if (tree->count == tree->capacity) {
    size_t capacity = tree->capacity ? tree->capacity * 2 : 1024;
    pid_t* pids = realloc(tree->pids, capacity * sizeof *pids);
    if (pids != NULL) tree->pids = pids;
    int* fds = realloc(tree->fds, capacity * sizeof *fds);
    if (fds != NULL) tree->fds = fds;
    unsigned char* marks = realloc(tree->marks, capacity);
    if (marks != NULL) tree->marks = marks;
    if (pids == NULL || fds == NULL || marks == NULL) {
      (void)kill(pid, SIGKILL); /* no room to keep it: its children come next round */
      return;
    }
    tree->capacity = capacity;
  }
  tree->found[(size_t)pid / 8] |= (unsigned char)(1u << (pid % 8));
  const int fd = open_pidfd(pid);
  tree->pids[tree->count] = pid;
  tree->fds[tree->count] = fd;
  tree->marks[tree->count] = 0;
  ++tree->count;
  /* A stopped process forks no more; SIGKILL follows once the tree holds
   * still. */
  (void)send_signal(fd, pid, SIGSTOP);
}

/* Adds every child that the children list at `path` holds. Answers 0, or
 * -1 when it could not be read. */
static int add_listed(struct Tree* tree, const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  /* "pid pid ... ": a number may straddle two reads. */
  long child = -1;
  char text[4096];
  ssize_t n;
  for (;;) {
    n = read(fd, text, sizeof text);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (isdigit((unsigned char)text[i])) {
        child = (child < 0 ? 0 : child * 10) + (text[i] - '0');
      } else if (child >= 0) {
        tree_add(tree, (pid_t)child);
        child = -1;
      }
    }
  }
  if (child >= 0) tree_add(tree, (pid_t)child);
  close(fd);
  return n < 0 ? -1 : 0;
}

/* The guard's own children, those of each of its threads, found in its own
 * /proc/self/task/<tid>/children, which hidepid does not hide. */
static void add_own_children(struct Tree* tree) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return;
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (!isdigit((unsigned char)task->d_name[0])) continue;
    char path[320];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    (void)add_listed(tree, path);
  }
  closedir(tasks);
}

/* One walk over what the round has found, from the guard's own children
 * down. Each process found is sent SIGSTOP at once and its children's list
 * read at once, so that one walk goes down the whole tree however deep; the
 * next walk reads every list again, since a process may have forked before
 * its stop took hold. Only the list of a process's first thread is read:
 * a child that another of its threads started comes to the guard once that
 * process is killed, and is found in the next round. A process whose list
 * cannot be read (gone, or hidden) is killed at once, so that its children
 * come to the guard in the same way. Answers how many processes the walk
 * added. */
static size_t walk(struct Tree* tree) {
  const size_t before = tree->count;
  add_own_children(tree);
  for (size_t i = 0; i < tree->count && !past(tree); ++i) {
    if (tree->marks[i] != 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)tree->pids[i], (int)tree->pids[i]);
    if (add_listed(tree, path) < 0) {
      tree->marks[i] = kSeenUnreadable;
      (void)send_signal(tree->fds[i], tree->pids[i], SIGKILL);
    }
  }
  return tree->count - before;
}

/* Walks until a walk finds nothing new; never past the bound. */
static void stop_tree(struct Tree* tree) {
  while (!past(tree) && walk(tree) > 0) {
  }
}

/* Empties the round's list, its pidfds closed. */
static void tree_clear(struct Tree* tree) {
  for (size_t i = 0; i < tree->count; ++i) {
    const pid_t pid = tree->pids[i];
    tree->found[(size_t)pid / 8] &= (unsigned char)~(1u << (pid % 8));
    if (tree->fds[i] >= 0) close(tree->fds[i]);
  }
  tree->count = 0;
}

static size_t read_pid_limit(void) {
  size_t limit = 4194304; /* the kernel's highest */
  FILE* f = fopen("/proc/sys/kernel/pid_max", "re");
  if (f != NULL) {
    unsigned long value = 0;
    if (fscanf(f, "%lu", &value) == 1 && value > 0 && value <= limit) limit = value;
    fclose(f);
  }
  return limit + 1;
}

/* Reaps the guard's children that have ended, the connector excepted;
 * answers how many others are still there (-1: the list cannot be read).
 * Each list is read whole before any reap: a list read while it shrinks
 * skips entries. */
static int reap_children(pid_t connector) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  int left = 0;
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (!isdigit((unsigned char)task->d_name[0])) continue;
    char file[320];
    snprintf(file, sizeof file, "/proc/self/task/%s/children", task->d_name);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      left = -1;
      continue;
    }
    char* text = NULL;
    size_t size = 0, capacity = 0;
    for (;;) {
      if (size + 4096 > capacity) {
        char* bigger = realloc(text, capacity + 65536);
        if (bigger == NULL) break;
        text = bigger;
        capacity += 65536;
      }
      ssize_t n = read(fd, text + size, capacity - size - 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size += (size_t)n;
    }
    close(fd);
    if (text == NULL) {
      left = -1;
      continue;
    }
    text[size] = '\0';
    for (char* at = text; *at != '\0';) {
      char* stop;
      const long child = strtol(at, &stop, 10);
      if (stop == at) break;
      at = stop;
      if (child == connector) continue;
      siginfo_t info;
      memset(&info, 0, sizeof info);
      while (waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
      if (info.si_pid != child && left >= 0) ++left;
    }
    free(text);
  }
  closedir(tasks);
  return left;
}

/* Ends every descendant of the guard, the connector last, and then the
 * guard: 0 once no child is left, 1 at the bound. Each round stops the
 * whole tree, walking until it holds still, kills it, and reaps what ended.
 * The connector is reaped last: until then its pid, and with it the id of
 * its group, is not free for another process. */
static void end_tree(pid_t connector, int sigfd) {
  struct Tree tree;
  memset(&tree, 0, sizeof tree);
  tree.deadline = now_ms() + kEndLimitMs;
  tree.pid_limit = read_pid_limit();
  tree.found = calloc(tree.pid_limit / 8 + 1, 1);
  /* One pidfd a process of the tree: as many as the hard limit allows. The
   * connector has been started, so it does not see this. */
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  (void)kill(-connector, SIGKILL);
  (void)kill(connector, SIGKILL);
  for (;;) {
    stop_tree(&tree);
    for (size_t i = 0; i < tree.count; ++i) (void)send_signal(tree.fds[i], tree.pids[i], SIGKILL);
    tree_clear(&tree);
    /* The killed come to the guard and end; they are reaped, and the next
     * walk starts, once no child has ended for a little while, so that the
     * walk does not read them again. */
    while (!past(&tree) && pause_for_child(sigfd, (int)min_ll(tree.deadline - now_ms(), kSettleMs))) {
    }
    if (reap_children(connector) == 0) {
      pid_t reaped;
      while ((reaped = waitpid(connector, NULL, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (reaped == connector || (reaped < 0 && errno == ECHILD)) {
        if (waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD) _exit(0);
      }
    }
    if (past(&tree)) _exit(1);
  }
}

/* The guard's part where the tree is walked: it starts the connector as its
 * own child, reports, waits for the end and ends the tree. Never returns. */
static void run_tree(char** argv, int sigfd, const sigset_t* saved) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    report_failure("isolation", errno);
    _exit(125);
  }
  /* The end finds the guard's children in /proc. */
  {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      report_failure("isolation", errno);
      _exit(125);
    }
    close(fd);
  }
  const pid_t guard = getpid();
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) < 0) {
    report_failure("pipe", errno);
    _exit(125);
  }
  pid_t pid = fork();
  if (pid < 0) {
    report_failure("fork", errno);
    _exit(125);
  }
  if (pid == 0) {
    /* The connector leads a group of its own (the guard sets it too, so it
     * holds whichever runs first). Descriptors 3 and 4, the exec pipe's
     * read end and the signal descriptor go away at exec (close-on-exec);
     * the lifeline is closed at once. */
    (void)setpgid(0, 0);
    /* Should the guard itself be killed, the connector goes with it. */
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != guard) _exit(127);
    (void)sigprocmask(SIG_SETMASK, saved, NULL);
    close(kLifelineFd);
    close(exec_pipe[0]);
    execve(argv[0], argv + 1, environ);
    int error = errno;
    (void)write_all(exec_pipe[1], (const char*)&error, sizeof error);
    _exit(127);
  }
  (void)setpgid(pid, pid);
  close(exec_pipe[1]);

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (got != 0) {
    if (got != (ssize_t)sizeof exec_error) exec_error = got < 0 ? errno : EIO;
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    report_failure("exec", exec_error);
    _exit(125);
  }
  /* Opened before the report, so that a failure can still be reported;
   * without pidfds the wait polls. */
  int pidfd = open_pidfd(pid);
  char line[64];
  snprintf(line, sizeof line, "started %d\n", (int)pid);
  report(line);
  drop_standard_streams(0);
  wait_for_end(pid, pidfd, sigfd);
  if (pidfd >= 0) close(pidfd);
  end_tree(pid, sigfd);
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

  /* These signals are read from a descriptor: SIGCHLD, and those that ask
   * the guard to end, which end the session as the lifeline's end does. The
   * connector gets the mask back. */
  sigset_t handled, saved;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &handled, &saved) < 0) {
    report_failure("signals", errno);
    return 125;
  }
  int sigfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    report_failure("signals", errno);
    return 125;
  }
  if (!tree_only && make_container() == 0) run_container(argv + first, sigfd, &saved);
  run_tree(argv + first, sigfd, &saved);
  return 125;
}
