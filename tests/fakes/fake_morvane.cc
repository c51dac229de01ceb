// A stand-in for the workspace CLI program, copied as "morvane" beside the
// client (or a test). Its environment is empty, so what it does comes from
// the file "fake-scenario.txt" in the folder given after --config-dir:
//
//   key=value lines; a line "[workspace status]" starts a section that
//   applies only to that operation (the words after the folder), lines
//   before any section apply to every operation.
//
//   stdout=TEXT        printed on standard output (\n \t \\ \xHH escapes)
//   stdout_file=PATH   printed on standard output (relative to the folder)
//   stdout_pad=N       the output padded with spaces to N bytes
//   stdout_repeat=N    the output written N times (a connector flooding its
//                      standard output with valid lines)
//   stdout_size=N      N bytes of 'x' when no text is given
//   stderr_size=N      N bytes on standard error
//   exit=N             exit code (default 0)
//   delay_ms=N         sleep before printing
//   wait_file=NAME     after the record, before printing: wait until the
//                      file NAME exists in the folder (the test's go-ahead)
//   after_ms=N         sleep after printing, before exiting
//   close_output=1     close standard output and error after printing
//   stdin=read|close|ignore   read to the end (default), close at once, leave alone
//   grandchild=hold|setsid    fork a child that keeps standard output and
//                             error open (setsid: in a session of its own)
//   grandchild_ms=N    how long the grandchild lives (default 30000)
//   escapers=1         start two processes that leave the program's process
//                      group and keep standard output and error open: one
//                      calls setsid, the other calls setpgid(0, 0) and forks
//                      again, its first child exiting at once so that the
//                      second is an orphan; each hands its pid back once it
//                      has left, before the record is written; they live
//                      grandchild_ms
//   zombie_leader=1    start a process in a session of its own whose
//                      parent is gone (setsid, then fork) and whose main
//                      thread ends (pthread_exit) once it has started a
//                      thread that lives grandchild_ms: a thread group whose
//                      leader is a zombie while the group runs
//   hidden=1           start a process in a session of its own that makes
//                      itself not dumpable (PR_SET_DUMPABLE 0, as agents
//                      that daemonise do) and lives grandchild_ms
//   setuid_helper=PATH [ARG...]  start a process in a session of its own
//                      that runs PATH (a set-user-ID program the test made)
//                      with the ARGs (split at spaces) and grandchild_ms in
//                      whole seconds
//                      These three keep standard output and error open and
//                      hand their pids back before the record is written.
//   chain=N            start a chain of live descendants N deep, in a
//                      session of its own: its first link calls setsid,
//                      each link forks the next and then lives
//                      grandchild_ms; the record names the first and the
//                      last link (chain=, chain_last=; 0 when a fork failed)
//                      once the last has started (the links after the
//                      first share its memory: see chain_link)
//   storm=N            start N chains of fork-and-exit links for storm_ms
//                      (default 8000): each link calls setsid, forks its
//                      successor and exits; once storm_ms have passed since
//                      the start, each chain's last link lives grandchild_ms.
//                      A fork refused (a full pids cgroup) is tried again
//                      while the storm lasts. Each link counts itself in the
//                      chain's entry of "fake-storm.bin" (see
//                      storm_counts.h), made before the first chain starts;
//                      storm= records how many chains started (0 when that
//                      file could not be made)
//                      These two keep standard output and error open.
//   storm_go=NAME      the storm's chains start forking once the file NAME
//                      exists in the folder (the test's go-ahead), not at
//                      once
//   spawn=PATH [ARG...]  start PATH with the ARGs (split at spaces) as a
//                      child that stays in this program's group and keeps
//                      its standard streams (spawned= its pid, 0 when the
//                      exec failed), before the record is written
//   reopen_lifeline=1  start a process in a session of its own that walks
//                      up its ancestors through /proc/<pid>/stat and, for
//                      each one whose comm is morvane-guard, opens
//                      /proc/<pid>/fd/3 for writing, until one open
//                      succeeds; it holds what it opened and lives
//                      grandchild_ms (lifeline_holder=, reopened= the
//                      errno of the last open, 0 when one succeeded,
//                      ESRCH when it found no guard)
//   trace_connector=1  this program lets any process trace it
//                      (PR_SET_PTRACER_ANY, where Yama is there) and starts
//                      a process in a session of its own that
//                      PTRACE_SEIZEs it and never waits, living
//                      grandchild_ms (tracer=, traced= 0 or the errno of
//                      the seize)
//                      These two hand their pids back before the record is
//                      written.
//   ignore_sigterm=1   SIGTERM ignored
//   never_exit=1       sleep for ever after printing
//   configure_status=1 for "workspace configure" (with or without
//                      "--merge"): the answer is a status built from the
//                      JSON read on standard input (see configure_answer);
//                      status_id=, status_name=, status_root= name the
//                      workspace in it
//
// Run as "morvane --become-root SECONDS" (a set-user-ID root copy a test
// made), it makes root its real user too, so that its own user can no longer
// signal it, and sleeps. Run as "morvane --become-root --keep-forking N
// MARK SECONDS", it then starts N processes that, once all N run and for
// SECONDS, each fork a child that lives 200 ms about every millisecond (again a millisecond later
// when a fork fails, at the test's cap): a tree out of the user's reach, as
// large as the cap lets it be, in which new processes start all the time.
// Once every one of the N has started its first child (or one has ended
// before), it writes the file MARK whole (by a rename) with how many did,
// and a line feed.
//
// Each run records, in the same folder, "fake-record.txt" (written whole by a
// rename): arg=, cwd=, env= lines, pid=, ppid=, pid_ns= (the link
// /proc/self/ns/pid: the namespace the pids of the record belong to), pgid=,
// sid=, grandchild=, one
// escaper= line per escaper, zombie_leader=, one hidden=<pid> line per
// hidden=1 or setuid_helper= process, each followed by visible=1 or 0
// (whether this program could see it in /proc), one fd=
// line per open descriptor above 2, stdin_bytes=, stdin= (what descriptor 0
// was: "/dev/null", "pipe:[...]"); the bytes read from
// standard input in "fake-stdin.bin"; and one line "<pid> <operation>"
// appended to "fake-runs.txt".
//
// For the consent commands (init, link, unlink, allow):
//   a section "[workspace link *]" applies to every operation that starts
//   with "workspace link " (a trailing " *" matches by prefix);
//   stdout_subst=1     in the printed text, @ROOT@ and @NAME@ are replaced by
//                      the words after "--root" and "--name", JSON-escaped;
//   every run also appends its record, headed "run=<operation>" and followed
//   by "stdin_data=<the bytes read, escaped>", to "fake-history.txt".

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storm_counts.h"

extern char** environ;

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out.push_back('\n');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// "[workspace link *]" matches "workspace link --api ...".
bool section_matches_prefix(const std::string& section, const std::string& op) {
  if (section.size() < 2 || section.compare(section.size() - 2, 2, " *") != 0) return false;
  const std::string prefix = section.substr(0, section.size() - 1);
  return op.compare(0, prefix.size(), prefix) == 0;
}

// JSON string contents for the @ROOT@ and @NAME@ substitution.
std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::map<std::string, std::string> read_scenario(const std::string& path, const std::string& op) {
  std::map<std::string, std::string> all, own;
  std::ifstream in(path);
  std::string line, section;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      in_section = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (!in_section) {
      all[key] = value;
    } else if (section == op || section_matches_prefix(section, op)) {
      own[key] = value;
    }
  }
  for (auto& [k, v] : own) all[k] = v;
  return all;
}

std::vector<int> open_fds_above_2() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// Reads one pid from `fd`; 0 when none came.
pid_t read_pid(int fd) {
  pid_t pid = 0;
  size_t got = 0;
  while (got < sizeof pid) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&pid) + got, sizeof pid - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof pid ? pid : 0;
}

// Starts the two escapers (see escapers=1) and answers their pids once both
// have left the group, the one in a session of its own first; a pid of 0 for
// one that never reported.
std::vector<pid_t> start_escapers(long life) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  const auto report_and_live = [&](int write_end) {
    const pid_t self = ::getpid();
    (void)write_all(write_end, std::string(reinterpret_cast<const char*>(&self), sizeof self));
    ::close(write_end);
    sleep_ms(life);
    ::_exit(0);
  };
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(ready[0]);
    ::setsid();
    report_and_live(ready[1]);
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(ready[0]);
    ::setpgid(0, 0);
    if (::fork() != 0) ::_exit(0);
    report_and_live(ready[1]);
  }
  ::close(ready[1]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) pids.push_back(read_pid(ready[0]));
  ::close(ready[0]);
  if (pids[1] == first) std::swap(pids[0], pids[1]);  // the one in a session of its own first
  return pids;
}

void* live_for(void* ms) {
  sleep_ms(*static_cast<long*>(ms));
  return nullptr;
}

// See zombie_leader=1: answers the pid of the thread group whose leader has
// ended, once it has ended.
pid_t start_zombie_leader(long life) {
  int ready[2];
  if (::pipe(ready) != 0) return 0;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(ready[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    static long thread_life = life;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, live_for, &thread_life) != 0) ::_exit(1);
    const pid_t self = ::getpid();
    (void)write_all(ready[1], std::string(reinterpret_cast<const char*>(&self), sizeof self));
    ::close(ready[1]);
    ::pthread_exit(nullptr);
  }
  ::close(ready[1]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  const pid_t pid = read_pid(ready[0]);
  ::close(ready[0]);
  // Its main thread ends just after the report.
  for (int i = 0; pid > 0 && i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z') break;
    sleep_ms(1);
  }
  return pid;
}

// See hidden=1 and setuid_helper=: answers the pid once the process has
// made itself not dumpable, or has run `helper`.
pid_t start_hidden(long life, const std::string& helper) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
  std::vector<std::string> words;
  std::istringstream split(helper);
  for (std::string word; split >> word;) words.push_back(word);
  words.push_back(std::to_string(std::max(1L, life / 1000)));
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    if (!helper.empty()) {
      // The pipe's end closes at the exec.
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::close(ready[1]);
    sleep_ms(life);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid > 0 ? pid : 0;
}

// See spawn=: answers the child's pid once it has run `command`, 0 when it
// could not.
pid_t start_spawned(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty()) return 0;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::execv(args[0], args.data());
    (void)!::write(ready[1], "", 1);
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  ssize_t got;
  while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid > 0 && got == 0 ? pid : 0;
}

// Reads one pid and one errno (an int, as large as a pid) from `fd`; {0,
// EIO} when they did not come.
std::pair<pid_t, int> read_pid_and_error(int fd) {
  static_assert(sizeof(int) == sizeof(pid_t));
  const pid_t pid = read_pid(fd);
  const int error = static_cast<int>(read_pid(fd));
  return pid > 0 ? std::pair<pid_t, int>{pid, error} : std::pair<pid_t, int>{0, EIO};
}

// Starts a process in a session of its own that runs `act` (which answers
// 0 or an errno), hands back its pid and that answer, and lives `life` ms.
template <class Act>
std::pair<pid_t, int> start_reporting(long life, Act act) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {0, errno};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    const pid_t self = ::getpid();
    const int error = act();
    (void)write_all(ready[1], std::string(reinterpret_cast<const char*>(&self), sizeof self) +
                                  std::string(reinterpret_cast<const char*>(&error), sizeof error));
    ::close(ready[1]);
    sleep_ms(life);
    ::_exit(0);
  }
  ::close(ready[1]);
  const auto got = pid > 0 ? read_pid_and_error(ready[0]) : std::pair<pid_t, int>{0, errno};
  ::close(ready[0]);
  return got;
}

// The comm and the parent of /proc/<pid>/stat; a parent of 0 when it cannot
// be read.
std::pair<std::string, pid_t> comm_and_parent(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {"", 0};
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return {line.substr(open + 1, close - open - 1), parent};
}

// See reopen_lifeline=1: the opened descriptor stays open for the process's
// life.
int reopen_guard_lifeline() {
  int error = ESRCH;
  for (pid_t at = comm_and_parent("self").second; at > 0;) {
    const auto [comm, parent] = comm_and_parent(std::to_string(at));
    if (comm == "morvane-guard") {
      if (::open(("/proc/" + std::to_string(at) + "/fd/3").c_str(), O_WRONLY | O_CLOEXEC) >= 0) return 0;
      error = errno;
    }
    at = parent;
  }
  return error;
}

// See trace_connector=1.
std::pair<pid_t, int> start_tracer(long life) {
#ifdef PR_SET_PTRACER
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
  const pid_t traced = ::getpid();
  return start_reporting(life, [traced] {
    return ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 0 : errno;
  });
}

// See --keep-forking: never returns. Each forker says once, on `said`,
// that its first child started.
[[noreturn]] void keep_forking(long forkers, const std::string& mark, long seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // `gate` ends once every forker has started, so that the forkers' children
  // cannot fill the cap before the last forker is made.
  int said[2], gate[2];
  if (::pipe2(said, O_CLOEXEC) != 0 || ::pipe2(gate, O_CLOEXEC) != 0) ::_exit(1);
  for (long i = 0; i < forkers; ++i) {
    pid_t forker;
    while ((forker = ::fork()) < 0 && std::chrono::steady_clock::now() < end) sleep_ms(1);
    if (forker != 0) continue;
    ::close(said[0]);
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(gate[0]);
    while (std::chrono::steady_clock::now() < end) {
      const pid_t child = ::fork();
      if (child == 0) {
        sleep_ms(200);
        ::_exit(0);
      }
      if (child > 0 && said[1] >= 0) {
        (void)write_all(said[1], std::string(1, '\0'));
        ::close(said[1]);
        said[1] = -1;
      }
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      sleep_ms(1);
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  ::close(said[1]);
  long forking = 0;
  char bytes[256];
  while (forking < forkers) {
    const ssize_t n = ::read(said[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    forking += n;
  }
  ::close(said[0]);
  std::ofstream(mark + ".tmp") << forking << "\n";
  std::rename((mark + ".tmp").c_str(), mark.c_str());
  std::this_thread::sleep_until(end);
  ::_exit(0);
}

// The links of a chain (see chain=N) after the first: processes of their
// own that share its memory (clone with CLONE_VM, no thread of it), so
// that thousands start in a second or two where a fork of this program
// takes milliseconds. Each has its own small stack of `g_chain_stacks`.
constexpr size_t kLinkStack = 16384;
char* g_chain_stacks = nullptr;
long g_chain_depth = 0;
long g_chain_life = 0;
int g_chain_report = -1;

int chain_link(void* arg) {
  const long link = reinterpret_cast<long>(arg);
  if (link + 1 < g_chain_depth) {
    void* next = g_chain_stacks + static_cast<size_t>(link + 2) * kLinkStack;
    if (::clone(chain_link, next, CLONE_VM | SIGCHLD, reinterpret_cast<void*>(link + 1)) < 0) {
      const pid_t none = 0;
      (void)!::write(g_chain_report, &none, sizeof none);
    }
  } else {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
    (void)!::write(g_chain_report, &self, sizeof self);
  }
  const timespec life{g_chain_life / 1000, (g_chain_life % 1000) * 1000000};
  ::nanosleep(&life, nullptr);
  ::_exit(0);
}

// See chain=N: answers the pids of the first and the last link once the
// last has started (0 for the last when a link could not start).
std::pair<pid_t, pid_t> start_chain(long depth, long life) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {0, 0};
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(ready[0]);
    ::setsid();
    g_chain_depth = depth;
    g_chain_life = life;
    g_chain_report = ready[1];
    const size_t size = static_cast<size_t>(depth + 2) * kLinkStack;
    void* stacks = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stacks == MAP_FAILED) {
      const pid_t none = 0;
      (void)!::write(ready[1], &none, sizeof none);
      ::_exit(1);
    }
    g_chain_stacks = static_cast<char*>(stacks);
    chain_link(nullptr);
  }
  ::close(ready[1]);
  const pid_t last = first > 0 ? read_pid(ready[0]) : 0;
  ::close(ready[0]);
  return {first > 0 ? first : 0, last};
}

// The storm's counts (see storm_counts.h), in `dir`, shared by every link
// through the mapping: the file is put in place whole, by a rename, so that
// a reader never sees the entries of an earlier run; nullptr when it cannot
// be made.
fake_cli::StormChainCounts* map_storm_counts(const std::string& dir, long chains) {
  const std::string path = dir + "/" + fake_cli::kStormCountsFile;
  const std::string made = path + ".tmp";
  const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  const size_t size = static_cast<size_t>(chains) * sizeof(fake_cli::StormChainCounts);
  void* counts = ::ftruncate(fd, static_cast<off_t>(size)) == 0
                     ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  ::close(fd);
  if (counts == MAP_FAILED || std::rename(made.c_str(), path.c_str()) != 0) {
    ::unlink(made.c_str());
    return nullptr;
  }
  return static_cast<fake_cli::StormChainCounts*>(counts);
}

// A fork, tried again while it is refused (the test's pids cgroup, full
// until the storm's exited links are reaped) up to `end`; -1 when it is
// refused still. The pauses grow to 64 ms, so that hundreds of links that
// are refused leave the reaper that frees the cgroup its time.
pid_t fork_until(std::chrono::steady_clock::time_point end) {
  for (long pause = 1;; pause = std::min(2 * pause, 64L)) {
    const pid_t pid = ::fork();
    if (pid >= 0 || std::chrono::steady_clock::now() >= end) return pid;
    sleep_ms(pause);
  }
}

// See storm=N: answers how many chains started. `go`, when not empty, is
// the file whose making starts them.
long start_storm(const std::string& dir, long chains, long ms, long life, const std::string& go) {
  fake_cli::StormChainCounts* const counts = map_storm_counts(dir, chains);
  if (counts == nullptr) return 0;
  // The chains start forking together once every one has started (so that
  // their forks do not hold back the start of the rest) and the go-ahead
  // has come: at the end of `gate`, once this process, every chain and the
  // process that waits for the go-ahead have closed its writing end.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long started = 0;
  for (long i = 0; i < chains; ++i) {
    const pid_t first = fork_until(end);
    if (first < 0) break;
    if (first > 0) {
      ++started;
      continue;
    }
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(gate[0]);
    // Each pass is a new link, counted once however often its fork is
    // refused.
    fake_cli::StormChainCounts& mine = counts[i];
    for (;;) {
      ::setsid();
      __atomic_fetch_add(&mine.links, 1, __ATOMIC_RELAXED);
      const pid_t next = std::chrono::steady_clock::now() < end ? fork_until(end) : -1;
      if (next > 0) ::_exit(0);
      if (next < 0) break;
    }
    __atomic_store_n(&mine.stopped, 1, __ATOMIC_RELAXED);
    sleep_ms(life);
    ::_exit(0);
  }
  if (!go.empty() && ::fork() == 0) {
    ::close(gate[0]);
    const std::string path = dir + "/" + go;
    while (::access(path.c_str(), F_OK) != 0) sleep_ms(5);
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  return started;
}

// The answer of a configure run that succeeded: a status whose endpoints,
// plugins, MCP servers and account attachments are those of the input (a
// merge is not carried out; the input alone is the new configuration). An
// input that is not a JSON object is answered as a failed operation.
std::string configure_answer(const std::string& input, std::map<std::string, std::string>& s) {
  using nlohmann::json;
  const json in = json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!in.is_object()) return R"({"ok":false,"error":{"id":"invalid_configuration"}})";
  json data = {{"version", 1},
               {"id", s.count("status_id") ? s["status_id"] : "ws_1"},
               {"name", s.count("status_name") ? s["status_name"] : "Workspace"},
               {"root", s.count("status_root") ? s["status_root"] : "/srv/workspace"},
               {"allowed_capabilities", json::array()},
               {"linked", false}};
  json endpoints = json::array();
  if (in.contains("endpoints")) {
    for (const auto& e : in["endpoints"]) {
      json out = {{"name", e.value("name", "")}, {"model", e.value("model", "")}, {"base_url", e.value("base_url", "")}};
      if (e.contains("api_key_env") && !e["api_key_env"].get<std::string>().empty()) out["api_key_env"] = e["api_key_env"];
      endpoints.push_back(out);
    }
  }
  data["endpoints"] = endpoints;
  data["plugins"] = in.contains("plugins") ? in["plugins"] : json::array();
  json servers = json::object();
  if (in.contains("mcp_servers")) {
    for (const auto& [name, value] : in["mcp_servers"].items()) servers[name] = value;
  }
  data["mcp_servers"] = servers;
  json auth = json::object();
  if (in.contains("runtime_auth")) {
    for (const auto& [name, value] : in["runtime_auth"].items()) {
      auth[name] = {{"mode", value.value("mode", "")}, {"model", value.value("model", "")}, {"configured", true}};
    }
  }
  data["runtime_auth"] = auth;
  return json{{"ok", true}, {"data", data}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || (argc == 6 && std::strcmp(argv[2], "--keep-forking") == 0)) &&
      std::strcmp(argv[1], "--become-root") == 0) {
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 1;
    const long seconds = std::strtol(argv[argc - 1], nullptr, 10);
    if (argc == 6) keep_forking(std::strtol(argv[3], nullptr, 10), argv[4], seconds);
    sleep_ms(seconds * 1000);
    return 0;
  }
  // Seen before anything of ours is opened.
  const std::vector<int> inherited = open_fds_above_2();
  char target[256] = {0};
  const ssize_t target_len = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  const std::string stdin_target = target_len > 0 ? std::string(target, static_cast<size_t>(target_len)) : "";

  std::string dir;
  std::string op;
  std::string root_arg, name_arg;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0) root_arg = argv[i + 1];
    if (std::strcmp(argv[i], "--name") == 0) name_arg = argv[i + 1];
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config-dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
      continue;
    }
    if (!op.empty()) op += " ";
    op += argv[i];
  }
  if (dir.empty()) return 64;
  std::map<std::string, std::string> s = read_scenario(dir + "/fake-scenario.txt", op);
  const auto num = [&s](const char* key, long fallback) {
    auto it = s.find(key);
    return it == s.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  };

  if (num("ignore_sigterm", 0) != 0) ::signal(SIGTERM, SIG_IGN);

  std::string input;
  const std::string stdin_mode = s.count("stdin") ? s["stdin"] : "read";
  if (stdin_mode == "close") {
    ::close(0);
  } else if (stdin_mode == "read") {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      input.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t grandchild = 0;
  const std::string gc_mode = s.count("grandchild") ? s["grandchild"] : "";
  if (gc_mode == "hold" || gc_mode == "setsid") {
    const long life = num("grandchild_ms", 30000);
    grandchild = ::fork();
    if (grandchild == 0) {
      if (gc_mode == "setsid") ::setsid();
      sleep_ms(life);
      ::_exit(0);
    }
  }

  const std::vector<pid_t> escapers = num("escapers", 0) != 0 ? start_escapers(num("grandchild_ms", 30000))
                                                                : std::vector<pid_t>{};

  const long life = num("grandchild_ms", 30000);
  const pid_t zombie_leader = num("zombie_leader", 0) != 0 ? start_zombie_leader(life) : 0;
  const auto chain = num("chain", 0) > 0 ? start_chain(num("chain", 0), life) : std::pair<pid_t, pid_t>{0, 0};
  const long storm =
      num("storm", 0) > 0 ? start_storm(dir, num("storm", 0), num("storm_ms", 8000), life, s["storm_go"]) : 0;
  const pid_t spawned = s.count("spawn") ? start_spawned(s["spawn"]) : 0;
  const auto holder = num("reopen_lifeline", 0) != 0 ? start_reporting(life, reopen_guard_lifeline)
                                                     : std::pair<pid_t, int>{0, 0};
  const auto tracer = num("trace_connector", 0) != 0 ? start_tracer(life) : std::pair<pid_t, int>{0, 0};
  std::vector<pid_t> hidden;
  if (num("hidden", 0) != 0) hidden.push_back(start_hidden(life, ""));
  if (s.count("setuid_helper")) hidden.push_back(start_hidden(life, s["setuid_helper"]));

  {
    std::ostringstream r;
    for (int i = 0; i < argc; ++i) r << "arg=" << escape(argv[i]) << "\n";
    char cwd[4096];
    r << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
    for (char** e = environ; e && *e; ++e) r << "env=" << escape(*e) << "\n";
    r << "pid=" << ::getpid() << "\n";
    r << "ppid=" << ::getppid() << "\n";
    {
      char ns[64] = {0};
      const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
      r << "pid_ns=" << (n > 0 ? std::string(ns, static_cast<size_t>(n)) : "") << "\n";
    }
    r << "pgid=" << ::getpgid(0) << "\n";
    r << "sid=" << ::getsid(0) << "\n";
    r << "grandchild=" << grandchild << "\n";
    for (pid_t pid : escapers) r << "escaper=" << pid << "\n";
    if (zombie_leader != 0) r << "zombie_leader=" << zombie_leader << "\n";
    if (num("chain", 0) > 0) r << "chain=" << chain.first << "\nchain_last=" << chain.second << "\n";
    if (num("storm", 0) > 0) r << "storm=" << storm << "\n";
    if (s.count("spawn")) r << "spawned=" << spawned << "\n";
    if (num("reopen_lifeline", 0) != 0) r << "lifeline_holder=" << holder.first << "\nreopened=" << holder.second << "\n";
    if (num("trace_connector", 0) != 0) r << "tracer=" << tracer.first << "\ntraced=" << tracer.second << "\n";
    for (pid_t pid : hidden) {
      r << "hidden=" << pid << "\n";
      r << "visible=" << (::access(("/proc/" + std::to_string(pid) + "/stat").c_str(), F_OK) == 0 ? 1 : 0) << "\n";
    }
    for (int fd : inherited) r << "fd=" << fd << "\n";
    r << "stdin_bytes=" << input.size() << "\n";
    r << "stdin=" << stdin_target << "\n";
    {
      std::ofstream(dir + "/fake-stdin.bin.tmp", std::ios::binary) << input;
      std::rename((dir + "/fake-stdin.bin.tmp").c_str(), (dir + "/fake-stdin.bin").c_str());
    }
    {
      std::ofstream(dir + "/fake-record.txt.tmp") << r.str();
      std::rename((dir + "/fake-record.txt.tmp").c_str(), (dir + "/fake-record.txt").c_str());
    }
    std::ofstream(dir + "/fake-runs.txt", std::ios::app) << ::getpid() << " " << op << "\n";
    std::ofstream(dir + "/fake-history.txt", std::ios::app)
        << "run=" << escape(op) << "\n" << r.str() << "stdin_data=" << escape(input) << "\n";
  }

  sleep_ms(num("delay_ms", 0));
  if (s.count("wait_file")) {
    const std::string go = dir + "/" + s["wait_file"];
    while (::access(go.c_str(), F_OK) != 0) sleep_ms(5);
  }

  std::string out;
  if (num("configure_status", 0) != 0 && (op == "workspace configure" || op == "workspace configure --merge")) {
    out = configure_answer(input, s);
  } else if (s.count("stdout")) {
    out = unescape(s["stdout"]);
  } else if (s.count("stdout_file")) {
    std::string path = s["stdout_file"];
    if (path.empty() || path[0] != '/') path = dir + "/" + path;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream b;
    b << f.rdbuf();
    out = b.str();
  } else {
    out.assign(static_cast<size_t>(num("stdout_size", 0)), 'x');
  }
  if (num("stdout_subst", 0) != 0) {
    replace_all(out, "@ROOT@", json_escape(root_arg));
    replace_all(out, "@NAME@", json_escape(name_arg));
  }
  const long pad = num("stdout_pad", 0);
  if (pad > 0 && out.size() < static_cast<size_t>(pad)) out.append(static_cast<size_t>(pad) - out.size(), ' ');
  const long repeat = num("stdout_repeat", 1);
  for (long i = 0; i < repeat; ++i) {
    if (!write_all(1, out)) break;
  }
  (void)write_all(2, std::string(static_cast<size_t>(num("stderr_size", 0)), 'e'));
  if (num("close_output", 0) != 0) {
    ::close(1);
    ::close(2);
  }

  sleep_ms(num("after_ms", 0));
  if (num("never_exit", 0) != 0) {
    for (;;) ::pause();
  }
  return static_cast<int>(num("exit", 0));
}
