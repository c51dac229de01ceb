// A program the process tests start. argv[1] names a record file; the probe
// writes there what it was given (argv, environment, working directory, open
// descriptors, signal mask and dispositions, ids), then runs the actions of
// the remaining arguments in order:
//   sleep <ms>          sleep
//   exit <code>         end with the code
//   grandchild <file>   fork a child that writes its pid to <file> and sleeps
//   record <file>       write the record again, to <file>
// Records are written to <file>.tmp and renamed, so a reader sees all or none.
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int write_record(const char* path, int argc, char** argv) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* out = fopen(tmp, "w");
  if (out == NULL) return -1;
  for (int i = 0; i < argc; ++i) fprintf(out, "argv %s\n", argv[i]);
  for (char** e = environ; *e != NULL; ++e) fprintf(out, "env %s\n", *e);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != NULL) fprintf(out, "cwd %s\n", cwd);
  DIR* dir = opendir("/proc/self/fd");
  if (dir != NULL) {
    const int own = dirfd(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
      if (entry->d_name[0] == '.') continue;
      const int fd = atoi(entry->d_name);
      // The record file itself and the listing's own descriptor are the
      // probe's, not inherited.
      if (fd == own || fd == fileno(out)) continue;
      fprintf(out, "fd %d\n", fd);
    }
    closedir(dir);
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, NULL, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) fprintf(out, "blocked %d\n", sig);
    struct sigaction action;
    if (sigaction(sig, NULL, &action) == 0 && action.sa_handler != SIG_DFL) fprintf(out, "handled %d\n", sig);
  }
  fprintf(out, "pid %d\nppid %d\npgid %d\nsid %d\n", (int)getpid(), (int)getppid(), (int)getpgid(0), (int)getsid(0));
  if (fclose(out) != 0) return -1;
  return rename(tmp, path);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (write_record(argv[1], argc, argv) != 0) return 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const char* action = argv[i];
    const char* value = argv[i + 1];
    if (strcmp(action, "sleep") == 0) {
      sleep_ms(atol(value));
    } else if (strcmp(action, "exit") == 0) {
      return atoi(value);
    } else if (strcmp(action, "grandchild") == 0) {
      const pid_t pid = fork();
      if (pid < 0) return 4;
      if (pid == 0) {
        FILE* f = fopen(value, "w");
        if (f != NULL) {
          fprintf(f, "%d\n", (int)getpid());
          fclose(f);
        }
        sleep_ms(60000);
        _exit(0);
      }
    } else if (strcmp(action, "record") == 0) {
      if (write_record(value, argc, argv) != 0) return 3;
    } else {
      return 5;
    }
  }
  return 0;
}
