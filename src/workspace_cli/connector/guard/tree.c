/* The walked tree's form of morvane-guard (see guard.c), where no container
 * can be made: the guard is a child subreaper and, at the end, stops, kills
 * and reaps every descendant it finds. */

#include "guard.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* After a round of the tree's end has killed what it found, the next walk
 * starts once no child has ended for this long. */
enum { kSettleMs = 10 };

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
  const pid_t* children;
  const long count = read_children(path, &children);
  for (long i = 0; i < count; ++i) tree_add(tree, children[i]);
  return count < 0 ? -1 : 0;
}

/* Calls `each` with the path of the children list of every thread of the
 * guard (/proc/self/task/<tid>/children, which hidepid does not hide);
 * answers -1 when the threads could not be listed or `each` answered -1
 * for one, else 0. */
static int for_each_own_list(int (*each)(const char* path, void* context), void* context) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  int result = 0;
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (!isdigit((unsigned char)task->d_name[0])) continue;
    char path[320];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    if (each(path, context) < 0) result = -1;
  }
  closedir(tasks);
  return result;
}

static int add_own_list(const char* path, void* tree) {
  (void)add_listed(tree, path);
  return 0;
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
 * added; 0 once the bound has passed, which is checked before each step. */
static size_t walk(struct Tree* tree) {
  if (past(tree)) return 0;
  const size_t before = tree->count;
  (void)for_each_own_list(add_own_list, tree);
  for (size_t i = 0; i < tree->count; ++i) {
    if (past(tree)) return 0;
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

/* What reap_own_list counts: the children still there, the connector
 * (never reaped here) not counted. */
struct Left {
  pid_t connector;
  int count;
};

static int reap_own_list(const char* path, void* context) {
  struct Left* left = context;
  const pid_t* children;
  const long count = read_children(path, &children);
  for (long i = 0; i < count; ++i) {
    if (children[i] == left->connector) continue;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid(P_PID, (id_t)children[i], &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
    if (info.si_pid != children[i]) ++left->count;
  }
  return count < 0 ? -1 : 0;
}

/* Reaps the guard's children that have ended, the connector excepted;
 * answers how many others are still there (-1: a list cannot be read). */
static int reap_children(pid_t connector) {
  struct Left left = {connector, 0};
  return for_each_own_list(reap_own_list, &left) < 0 ? -1 : left.count;
}

/* Ends every descendant of the guard, the connector last, and then the
 * guard: 0 once no child is left, 1 at the bound. Each round stops the
 * whole tree, walking until it holds still, kills it, and reaps what ended.
 * The connector is reaped last: until then its pid, and with it the id of
 * its group, is not free for another process. */
static void end_tree(pid_t connector, int sigfd) __attribute__((noreturn));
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
    /* Walks until a walk finds nothing new, or the bound has passed. */
    while (walk(&tree) > 0) {
    }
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
 * own child, reports, waits for the end and ends the tree. */
void run_tree(const struct Session* session) {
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
     * the lifeline is closed at once. Every exit before the exec writes
     * its errno first: the pipe's end alone means the exec succeeded. */
    (void)setpgid(0, 0);
    /* Should the guard itself be killed, the connector goes with it. */
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    int error = ESRCH;
    if (getppid() == guard) {
      (void)sigprocmask(SIG_SETMASK, &session->saved, NULL);
      close(kLifelineFd);
      close(exec_pipe[0]);
      execve(session->argv[0], session->argv + 1, environ);
      error = errno;
    }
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
    reap(pid);
    report_failure("exec", exec_error);
    _exit(125);
  }
  /* Opened before the report, so that a failure can still be reported;
   * without pidfds the wait polls. */
  int pidfd = open_pidfd(pid);
  report_started(pid);
  drop_standard_streams(0);
  wait_for_end(session, pid, &pidfd, 1);
  if (pidfd >= 0) close(pidfd);
  end_tree(pid, session->sigfd);
}
