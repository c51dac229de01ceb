/* A storm of fork-and-exit chains, as cheap per link as the kernel lets it
 * be:
 *
 *   fork_storm CHAINS GO MARK SECONDS
 *
 * starts CHAINS chains; each link of a chain calls setsid, forks its
 * successor and exits, so that every link is an orphan of a session of its
 * own as soon as its successor runs. A link does nothing else: no write, no
 * shared count, only a look at the monotonic clock, and the chains stop
 * once SECONDS have passed since the start. A fork that is refused (a full
 * pids cgroup) is tried again at once (after a sched_yield), so that at
 * the cap each place that a reap frees is taken by a new link at once: the
 * storm makes orphans as fast as its reaper reaps them, however fast that
 * is.
 *
 * The chains start forking together once every one has started and the
 * file GO exists (the test's go-ahead: until then the storm takes no share
 * of the machine's processes, so that what started it can start its own
 * threads first). Each
 * chain's first link says, once, that its successor runs; once every chain
 * has said so, or a chain could not start, MARK is written whole (by a
 * rename) with the number of chains that fork, and a line feed. This
 * process then lives until SECONDS have passed.
 *
 * libc only, built without sanitizers: what a link costs is what the tests
 * of the connector's guard measure it against. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void) {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void pause_ms(long ms) {
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  (void)nanosleep(&pause, NULL);
}

/* A fork, tried again while it is refused, up to `end`; -1 when it is
 * refused still. */
static pid_t fork_until(long long end) {
  for (;;) {
    const pid_t pid = fork();
    if (pid >= 0 || now_ms() >= end) return pid;
    (void)sched_yield();
  }
}

/* One chain, from its first link on: never returns. `said` is the write
 * end of the pipe on which the first link says that its successor runs. */
static void run_chain(int said, long long end) __attribute__((noreturn));
static void run_chain(int said, long long end) {
  int first = 1;
  for (;;) {
    (void)setsid();
    const pid_t next = now_ms() < end ? fork_until(end) : -1;
    if (next < 0) _exit(0);
    if (next > 0) {
      if (first) (void)!write(said, "", 1);
      _exit(0);
    }
    if (first) {
      close(said);
      first = 0;
    }
  }
}

static int write_mark(const char* mark, long chains) {
  char made[4096];
  char text[32];
  if (snprintf(made, sizeof made, "%s.tmp", mark) >= (int)sizeof made) return -1;
  const int fd = open(made, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const int len = snprintf(text, sizeof text, "%ld\n", chains);
  const int wrote = write(fd, text, (size_t)len) == len;
  close(fd);
  return wrote && rename(made, mark) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const long chains = strtol(argv[1], NULL, 10);
  const char* go = argv[2];
  const char* mark = argv[3];
  const long long end = now_ms() + 1000LL * strtol(argv[4], NULL, 10);
  if (chains <= 0) return 64;
  /* `gate` ends once every chain has started; `said` carries one byte a
   * chain. */
  int gate[2], said[2];
  if (pipe2(gate, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0) return 1;
  long started = 0;
  for (; started < chains; ++started) {
    const pid_t first = fork_until(end);
    if (first < 0) break;
    if (first == 0) {
      close(gate[1]);
      close(said[0]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      close(gate[0]);
      run_chain(said[1], end);
    }
  }
  close(gate[0]);
  while (access(go, F_OK) != 0 && now_ms() < end) pause_ms(5);
  close(gate[1]);
  close(said[1]);
  long forking = 0;
  char bytes[256];
  while (forking < started) {
    const ssize_t n = read(said[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; /* every chain's first link has gone */
    forking += n;
  }
  close(said[0]);
  if (write_mark(mark, forking) != 0) return 1;
  for (long long left; (left = end - now_ms()) > 0;) pause_ms(left > 1000 ? 1000 : (long)left);
  return 0;
}
