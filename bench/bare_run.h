#pragma once
// The floor of a child run: a bare posix_spawn (glibc starts the child
// vfork-style) with /dev/null as standard input and both output pipes read
// with poll until their end, then waitpid. No deadline; the standard output
// is kept, as a caller needs the answer. bare_run reads both pipes in this
// thread; bare_run_two_threads gives each pipe a thread of its own, as the
// workspace CLI's runner must.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct BareRun {
  std::string program;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;
  std::optional<std::string> cwd;
};

// Reads both pipes to their end with one thread and poll, as a bare caller
// would: the bytes of `out_fd` are kept, those of `err_fd` dropped. The
// descriptors stay open.
inline std::string drain_pipes(int out_fd, int err_fd) {
  std::string bytes;
  char buf[16384];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (p.fd == out_fd) bytes.append(buf, static_cast<std::size_t>(n));
      } else {
        p.fd = -1;
        --open_fds;
      }
    }
  }
  return bytes;
}

// Reads one pipe to its end with poll: its bytes, kept when `keep`.
inline std::string drain_pipe(int fd, bool keep) {
  std::string bytes;
  char buf[16384];
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, -1) < 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return bytes;
    if (keep) bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// The bytes the child wrote on its standard output, or -1 when it could not
// be started or did not exit with 0.
inline long bare_run(const BareRun& run, bool two_threads = false) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (run.cwd) posix_spawn_file_actions_addchdir_np(&actions, run.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv, envp;
  for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : run.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, run.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return -1;
  }
  std::string bytes;
  if (two_threads) {
    std::thread out_reader([&] { bytes = drain_pipe(out[0], true); });
    std::thread err_reader([&] { drain_pipe(err[0], false); });
    out_reader.join();
    err_reader.join();
  } else {
    bytes = drain_pipes(out[0], err[0]);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<long>(bytes.size());
}

inline long bare_run_two_threads(const BareRun& run) { return bare_run(run, true); }

}  // namespace bench
