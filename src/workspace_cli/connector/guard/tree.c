/* The walked tree's form of morvane-guard (see main.c), where no container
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* After a round of the tree's end has killed what it found, the next walk
 * starts once no child has ended for kSettleMs, or kSettleMaxMs after the
 * kill, whichever comes first: processes the round did not find may go on
 * ending children as fast as they like. */
enum { kSettleMs = 10, kSettleMaxMs = 100 };

/* The most of one children list read at once, in bytes (about 130,000
 * pids); the rest of a longer list is found in a later round. */
enum { kChildrenTextMax = 1 << 20 };

/* The pids that the children list at `path` holds, read whole (up to
 * kChildrenTextMax) before any is used (a list read while it changes, as
 * reaps make it, skips entries): answers how many, with the pids at *pids
 * until the next call, or -1 when the list could not be read. */
static long read_children(const char* path, const pid_t** pids) {
  static char* text;
  static size_t text_capacity;
  static pid_t* found;
  static size_t found_capacity;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t size = 0;
  int failed = 0;
  int cut = 0;
  for (;;) {
    if (size >= kChildrenTextMax) {
      cut = 1;
      break;
    }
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
  /* A list cut short may end inside a pid: it ends at its last space. */
  while (cut && size > 0 && text[size - 1] != ' ') --size;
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

/* The processes found in one round: pids with their pidfds (-1: none, the
 * kill goes by pid) and what the round knows of each. */
enum {
  kSeenUnreadable = 1, /* its list could not be read: killed at once */
  kSeenEnded = 2,      /* a child of the guard that has ended: no pidfd, no signal */
};
struct Tree {
  pid_t* pids;
  int* fds;
  unsigned char* marks;
  size_t count, capacity;
  /* How many of them are live processes (not kSeenEnded). */
  size_t live;
  /* One bit per pid: found in this round. */
  unsigned char* found;
  size_t pid_limit;
  long long deadline;
};

static int past(const struct Tree* tree) { return now_ms() >= tree->deadline; }

/* Keeps `pid` in the round's list with `mark` and no pidfd yet; -1 when
 * there is no room for it. */
static int tree_keep(struct Tree* tree, pid_t pid, unsigned char mark) {
  if (tree->count == tree->capacity) {
    size_t capacity = tree->capacity ? tree->capacity * 2 : 1024;
    pid_t* pids = realloc(tree->pids, capacity * sizeof *pids);
    if (pids != NULL) tree->pids = pids;
    int* fds = realloc(tree->fds, capacity * sizeof *fds);
    if (fds != NULL) tree->fds = fds;
    unsigned char* marks = realloc(tree->marks, capacity);
    if (marks != NULL) tree->marks = marks;
    if (pids == NULL || fds == NULL || marks == NULL) return -1;
    tree->capacity = capacity;
  }
  tree->found[(size_t)pid / 8] |= (unsigned char)(1u << (pid % 8));
  tree->pids[tree->count] = pid;
  tree->fds[tree->count] = -1;
  tree->marks[tree->count] = mark;
  ++tree->count;
  return 0;
}

static void tree_add(struct Tree* tree, pid_t pid) {
  if (pid <= 0) return;
  if (tree->found == NULL || (size_t)pid >= tree->pid_limit) {
    (void)kill(pid, SIGKILL); /* no room to keep it: its children come next round */
    return;
  }
  if (tree->found[(size_t)pid / 8] & (1u << (pid % 8))) return;
  if (tree_keep(tree, pid, 0) < 0) {
    (void)kill(pid, SIGKILL); /* no room to keep it: its children come next round */
    return;
  }
  ++tree->live;
  const int fd = open_pidfd(pid);
  tree->fds[tree->count - 1] = fd;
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

static int is_found(const struct Tree* tree, pid_t pid) {
  return tree->found != NULL && pid > 0 && (size_t)pid < tree->pid_limit &&
         (tree->found[(size_t)pid / 8] & (1u << (pid % 8))) != 0;
}

/* Adds the guard's own children that have not ended. One that has ended
 * and waits to be reaped forks no more and has no children left (they came
 * to the guard at its end), so it costs the round one look however many
 * walks see it: a storm of orphans leaves the list full of them. */
static int add_own_list(const char* path, void* context) {
  struct Tree* tree = context;
  const pid_t* children;
  const long count = read_children(path, &children);
  for (long i = 0; i < count; ++i) {
    if (children[i] <= 0 || is_found(tree, children[i])) continue;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)children[i], &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == children[i]) {
      /* No room to remember it: it is looked at again. */
      if (tree->found != NULL && (size_t)children[i] < tree->pid_limit) (void)tree_keep(tree, children[i], kSeenEnded);
      continue;
    }
    tree_add(tree, children[i]);
  }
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
  const size_t before = tree->live;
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
  return tree->live - before;
}

/* Empties the round's list, its pidfds closed. */
static void tree_clear(struct Tree* tree) {
  for (size_t i = 0; i < tree->count; ++i) {
    const pid_t pid = tree->pids[i];
    tree->found[(size_t)pid / 8] &= (unsigned char)~(1u << (pid % 8));
    if (tree->fds[i] >= 0) close(tree->fds[i]);
  }
  tree->count = 0;
  tree->live = 0;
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
    for (size_t i = 0; i < tree.count; ++i) {
      if (tree.marks[i] != kSeenEnded) (void)send_signal(tree.fds[i], tree.pids[i], SIGKILL);
    }
    tree_clear(&tree);
    /* The killed come to the guard and end; they are reaped, and the next
     * walk starts, once no child has ended for a little while, so that the
     * walk does not read them again. */
    const long long settled = min_ll(tree.deadline, now_ms() + kSettleMaxMs);
    while (now_ms() < settled && pause_for_child(sigfd, (int)min_ll(settled - now_ms(), kSettleMs))) {
    }
    if (reap_children(connector) == 0) {
      pid_t reaped;
      while ((reaped = waitpid(connector, NULL, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (reaped == connector || (reaped < 0 && errno == ECHILD)) {
        if (waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD) _exit(kGuardEnded);
      }
    }
    if (past(&tree)) _exit(kGuardGaveUp);
  }
}

/* The guard's part where the tree is walked: it starts the connector as its
 * own child, reports, waits for the end and ends the tree. */
void run_tree(const struct Session* session, const struct Refusal* refused) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    report_failure(GUARD_STEP_ISOLATION, errno);
    _exit(kGuardStartFailed);
  }
  /* The end finds the guard's children in /proc. */
  {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      report_failure(GUARD_STEP_ISOLATION, errno);
      _exit(kGuardStartFailed);
    }
    close(fd);
  }
  const pid_t guard = getpid();
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) < 0) {
    report_failure(GUARD_STEP_SOCKET, errno);
    _exit(kGuardStartFailed);
  }
  pid_t pid = fork();
  if (pid < 0) {
    report_failure(GUARD_STEP_FORK, errno);
    _exit(kGuardStartFailed);
  }
  if (pid == 0) {
    /* Should the guard itself be killed, the connector goes with it. The
     * lifeline is closed at once; the rest of the guard's descriptors go
     * away at the exec (close-on-exec). */
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    close(kGuardLifelineFd);
    close(sockets[0]);
    exec_connector(session, sockets[1], getppid() == guard ? 0 : ESRCH);
  }
  (void)setpgid(pid, pid);
  close(sockets[1]);

  int exec_error = 0;
  const int got = receive_start(sockets[0], &exec_error, NULL);
  close(sockets[0]);
  if (got != 0) {
    if (got < 0 || exec_error == 0) exec_error = EIO;
    reap(pid);
    report_failure(GUARD_STEP_EXEC, exec_error);
    _exit(kGuardStartFailed);
  }
  /* Opened before the report, so that a failure can still be reported;
   * without pidfds the wait polls. */
  int pidfd = open_pidfd(pid);
  char form[96];
  if (refused == NULL) {
    snprintf(form, sizeof form, "%s %s", GUARD_FORM_TREE, GUARD_TREE_ASKED);
  } else {
    snprintf(form, sizeof form, "%s %s %d", GUARD_FORM_TREE, refused->step, refused->error);
  }
  report_started(pid, form);
  drop_standard_streams(0);
  wait_for_end(session, pid, &pidfd, 1);
  if (pidfd >= 0) close(pidfd);
  end_tree(pid, session->sigfd);
}
