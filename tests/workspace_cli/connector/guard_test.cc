// Nothing of the connector outlives the client, however its processes
// behave: the real guard under the client's own connector code
// (connector_driver), run in a private mount and pid namespace so that every
// process of the connector's tree, whatever it did to hide or to leave, is
// found from outside in /proc.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fakes/storm_counts.h"
#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/connector/pid_view.h"

extern char** environ;

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace_cli_test::CliFolder;
using workspace_cli_test::eventually;

// Bounds only a hang: nothing the tests expect comes anywhere near it.
constexpr auto kHang = 300s;
// How soon after the end every process of the tree must be gone: in the
// container, and where the guard walks the tree (its end is bounded by the
// guard's 3 s; a tree 8,000 deep takes 1 to 2 s on a busy two-core machine).
constexpr auto kGone = 2s;
constexpr auto kGoneWalked = 4s;
// How soon everything must be gone after the end of a storm of orphans
// (a tree no deeper than two, however many orphans come): from the kill or
// the stop, the client's own end or stop included (from a killed client's
// end where its session is busy).
constexpr auto kGoneShallow = 2s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter of /proc/<pid>[/task/<tid>]/stat; 0 when unreadable.
char state_of(const fs::path& stat) {
  const std::string line = read_file(stat);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// One process of the test's pid namespace, or of one inside it (the
// connector's container), as this process sees it.
struct Seen {
  pid_t parent = -1;      // as this process sees it
  pid_t inner = -1;       // in its own namespace
  ino_t ns = 0;           // its own namespace
  char leader_state = 0;  // that of its first thread: Z once that one ended
  bool running = false;   // one of its threads has not ended
  uid_t real_uid = 0, effective_uid = 0;
};

// Whether pid namespace `ns_fd` is `ns` or lies inside it; `known` keeps
// the answers by namespace.
bool within(int ns_fd, ino_t ns, std::map<ino_t, bool>& known) {
  struct stat st {};
  if (::fstat(ns_fd, &st) != 0) return false;
  if (st.st_ino == ns) return true;
  const auto it = known.find(st.st_ino);
  if (it != known.end()) return it->second;
  const int parent = ::ioctl(ns_fd, NS_GET_PARENT);
  const bool inside = parent >= 0 && within(parent, ns, known);
  if (parent >= 0) ::close(parent);
  known[st.st_ino] = inside;
  return inside;
}

// The processes of pid namespace `ns` and of those inside it, by their pid
// here. One that ends while it is looked at may be missing or show as not
// running.
std::map<pid_t, Seen> processes_in(ino_t ns) {
  std::map<pid_t, Seen> out;
  std::map<ino_t, bool> known;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int ns_fd = ::open((entry.path() / "ns" / "pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) continue;
    struct stat st {};
    const bool inside = ::fstat(ns_fd, &st) == 0 && within(ns_fd, ns, known);
    ::close(ns_fd);
    if (!inside) continue;
    Seen seen;
    seen.ns = st.st_ino;
    std::istringstream status(read_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "NSpid:") {
        for (pid_t p; fields >> p;) seen.inner = p;  // the last one is the innermost
      } else if (key == "PPid:") {
        fields >> seen.parent;
      } else if (key == "Uid:") {
        fields >> seen.real_uid >> seen.effective_uid;
      }
    }
    if (seen.inner < 0) continue;
    seen.leader_state = state_of(entry.path() / "stat");
    std::error_code task_ec;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", task_ec)) {
      const char s = state_of(task.path() / "stat");
      if (s != 0 && s != 'Z' && s != 'X') seen.running = true;
    }
    out[static_cast<pid_t>(std::stol(name))] = seen;
  }
  return out;
}

// A line from `fd`, up to `limit`; nullopt at the end or the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A pids cgroup of the test's own, so that a guard that fails cannot fill
// the machine's process table: under this process's cgroup in the v2
// hierarchy where its pids controller is on for the children, else in the
// v1 pids hierarchy. refused() is empty once it has been made; it is
// removed once every process in it has ended.
class PidsCap {
 public:
  explicit PidsCap(long max) : max_(max) {
    std::string v2_path, v1_path;
    std::istringstream cgroups(read_file("/proc/self/cgroup"));
    for (std::string line; std::getline(cgroups, line);) {
      const size_t first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (controllers.empty()) v2_path = line.substr(second + 1);
      if (controllers == "pids") v1_path = line.substr(second + 1);
    }
    std::string v2_root, v1_root;
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      const size_t dash = line.find(" - ");
      if (dash == std::string::npos || root != "/") continue;
      std::istringstream rest(line.substr(dash + 3));
      std::string type, source, super;
      rest >> type >> source >> super;
      if (type == "cgroup2" && v2_root.empty()) v2_root = point;
      if (type == "cgroup" && ("," + super + ",").find(",pids,") != std::string::npos) v1_root = point;
    }
    static int made = 0;
    const std::string name = "/morvane-guard-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    const auto attempt = [&](const std::string& parent, bool check_v2) {
      if (check_v2 && read_file(parent + "/cgroup.subtree_control").find("pids") == std::string::npos) {
        return "pids not enabled in " + parent + "/cgroup.subtree_control";
      }
      const std::string dir = parent + name;
      if (::mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir + ": " + std::strerror(errno);
      std::ofstream(dir + "/pids.max") << max << "\n";
      if (read_file(dir + "/pids.max") != std::to_string(max) + "\n") {
        ::rmdir(dir.c_str());
        return "pids.max not set in " + dir;
      }
      dir_ = dir;
      return std::string();
    };
    std::string why = "no cgroup v2 or v1 pids hierarchy mounted";
    if (!v2_root.empty()) why = attempt(v2_root + (v2_path == "/" ? "" : v2_path), true);
    if (!dir_.empty()) return;
    if (!v1_root.empty()) why += "; " + attempt(v1_root + (v1_path == "/" ? "" : v1_path), false);
    if (dir_.empty()) refused_ = why;
  }
  ~PidsCap() {
    for (int i = 0; !dir_.empty() && i < 500 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  PidsCap(const PidsCap&) = delete;
  PidsCap& operator=(const PidsCap&) = delete;

  const std::string& refused() const { return refused_; }
  std::string procs() const { return dir_.empty() ? "" : dir_ + "/cgroup.procs"; }
  // The most processes it held at once (threads counted).
  long peak() const {
    const std::string text = read_file(dir_ + "/pids.peak");
    return text.empty() ? -1 : std::stol(text);
  }
  // The processes it holds now (threads counted), and at most.
  long tasks() const {
    const std::string text = read_file(dir_ + "/pids.current");
    return text.empty() ? -1 : std::stol(text);
  }
  long limit() const { return max_; }

 private:
  std::string dir_, refused_;
  long max_ = 0;
};

// The client, connector_driver, in a private mount and pid namespace whose
// first process (pid 1 there) only reaps: it must outlive the test's looks,
// since its end would take every process of the namespace with it. /proc is
// mounted afresh in there, hidepid=2 when asked, and the client runs as
// `user` when given.
class NamespacedClient {
 public:
  struct Options {
    bool hidepid = false;
    std::optional<uid_t> user;
    bool walks_tree = false;      // the guard's other form, forced
    std::string cgroup_procs;     // the cgroup.procs file of a cap to join; empty: none
    bool proc_read_only = false;  // /proc mounted read-only in there
    size_t cores = 0;             // run on the first this many cores the test may use; 0: on all
    size_t busy_per_core = 0;     // busy loops in the client's session, this many for each of its cores
  };

  NamespacedClient(const CliFolder& f, const Options& options) {
    std::vector<std::string> args = {"connector_driver", MORVANE_GUARD_PATH, f.executable().string(),
                                     f.config_dir().string()};
    if (options.walks_tree) args.emplace_back("--tree");
    const char* cgroup_procs = options.cgroup_procs.empty() ? nullptr : options.cgroup_procs.c_str();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2], in[2], out[2], exits[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(exits, O_CLOEXEC | O_NONBLOCK) != 0) {
      refused_ = "pipe2: " + std::string(std::strerror(errno));
      return;
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (options.cores > 0) {
      cpu_set_t allowed;
      if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && static_cast<size_t>(taken) < options.cores; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &cores);
          ++taken;
        }
      }
    }
    const char* mount_data = options.hidepid ? "hidepid=2" : nullptr;
    const unsigned long proc_flags = options.proc_read_only ? MS_RDONLY : 0;
    // Only system calls from here to the exec: this process may have
    // threads.
    outer_ = ::fork();
    if (outer_ == 0) {
      ::close(report[0]);
      const auto fail = [&](Step step) {
        const Message m{step, errno};
        (void)!::write(report[1], &m, sizeof m);
        ::_exit(1);
      };
      if (CPU_COUNT(&cores) > 0 && ::sched_setaffinity(0, sizeof cores, &cores) != 0) fail(Step::kCores);
      // A session of its own: where the kernel shares the CPU out by
      // session, how soon the client dies or acts on the stop is then not
      // decided by what else the test's session runs (a stress run's busy
      // loops, say), which the guard could not hasten; the session's own
      // busy loops, when asked for, are what it shares with.
      if (::setsid() < 0) fail(Step::kSession);
      const int busy_cores =
          CPU_COUNT(&cores) > 0 ? CPU_COUNT(&cores) : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
      const pid_t outer = ::getpid();
      for (size_t i = 0; i < options.busy_per_core * static_cast<size_t>(busy_cores); ++i) {
        const pid_t busy = ::fork();
        if (busy < 0) fail(Step::kFork);
        if (busy == 0) {
          // Nothing of the test's: the report pipe's end, above all.
          (void)::syscall(SYS_close_range, 0U, ~0U, 0U);
          (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
          if (::getppid() != outer) ::_exit(0);
          for (;;) asm volatile("" ::: "memory");
        }
      }
      // The busy loops stay out of the cap.
      if (cgroup_procs != nullptr) {
        const int procs = ::open(cgroup_procs, O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, "0", 1) != 1) fail(Step::kCap);
        ::close(procs);
      }
      if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) fail(Step::kUnshare);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(Step::kPrivate);
      const pid_t init = ::fork();
      if (init < 0) fail(Step::kFork);
      if (init > 0) {
        const Message m{Step::kInitPid, init};
        (void)!::write(report[1], &m, sizeof m);
        ::close(report[1]);
        while (::waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | proc_flags, mount_data) != 0) {
        fail(Step::kProc);
      }
      const pid_t client = ::fork();
      if (client < 0) fail(Step::kFork);
      if (client == 0) {
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) fail(Step::kExec);
        if (options.user) {
          const gid_t group = static_cast<gid_t>(*options.user);
          if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0) {
            fail(Step::kUser);
          }
        }
        ::execve(CONNECTOR_DRIVER_PATH, argv.data(), environ);
        fail(Step::kExec);
      }
      ::close(report[1]);
      ::close(in[0]);
      ::close(out[1]);
      // The reaper of the namespace's orphans, until the test kills it:
      // it tells each exit, as long as the pipe has room.
      ::close(exits[0]);
      for (;;) {
        Exit exit{};
        exit.pid = ::wait(&exit.status);
        if (exit.pid > 0) {
          (void)!::write(exits[1], &exit, sizeof exit);
        } else if (errno == ECHILD) {
          const timespec pause{0, 10'000'000};
          ::nanosleep(&pause, nullptr);
        }
      }
    }
    ::close(exits[1]);
    exits_ = exits[0];
    ::close(report[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_client_ = in[1];
    from_client_ = out[0];
    if (outer_ < 0) {
      refused_ = "fork: " + std::string(std::strerror(errno));
      ::close(report[0]);
      return;
    }
    Message m{};
    while (::read(report[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
      if (m.step == Step::kInitPid) {
        init_ = m.value;
        continue;
      }
      failed_step_ = m.step;
      refused_ = std::string(kStepNames[static_cast<int>(m.step)]) + ": " + std::strerror(m.value);
      refused_errno_ = m.value;
      break;
    }
    ::close(report[0]);
    if (refused_.empty() && init_ <= 0) refused_ = "no namespace";
    if (!refused_.empty()) return;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(init_) + "/ns/pid").c_str(), &st) == 0) ns_ = st.st_ino;
    const std::string init = std::to_string(init_);
    std::istringstream children(read_file("/proc/" + init + "/task/" + init + "/children"));
    children >> client_;
    if (client_ <= 0) {
      refused_ = "no client in the namespace";
      return;
    }
    client_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, client_, 0));
    if (client_fd_ < 0) refused_ = "pidfd_open of the client: " + std::string(std::strerror(errno));
  }

  ~NamespacedClient() {
    if (init_ > 0) ::kill(init_, SIGKILL);
    if (outer_ > 0) ::waitpid(outer_, nullptr, 0);
    if (to_client_ >= 0) ::close(to_client_);
    if (from_client_ >= 0) ::close(from_client_);
    if (exits_ >= 0) ::close(exits_);
    if (client_fd_ >= 0) ::close(client_fd_);
  }
  NamespacedClient(const NamespacedClient&) = delete;
  NamespacedClient& operator=(const NamespacedClient&) = delete;

  // Empty once the client has been started; else the step that failed.
  const std::string& refused() const { return refused_; }
  // The kernel refused the namespace, or the hidepid mount, as such.
  bool kernel_refused() const {
    const bool unsupported = refused_errno_ == EPERM || refused_errno_ == EINVAL || refused_errno_ == ENOSYS;
    return unsupported && (failed_step_ == Step::kUnshare || failed_step_ == Step::kProc);
  }
  ino_t ns() const { return ns_; }
  // The client's pid here: the one child of the namespace's first process
  // at the start.
  pid_t client_pid() const { return client_; }
  // Whether every thread of the client has ended, waiting up to `limit`.
  bool client_ended(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    pollfd p{client_fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  std::map<pid_t, Seen> processes() const { return processes_in(ns_); }
  // The process the fake recorded under `key` (its pid in the namespace
  // the record names), by its pid here; -1 when it is not there.
  pid_t recorded(const CliFolder& f, const std::string& key) const {
    const std::string text = f.one(key);
    return text.empty() ? -1 : find(workspace_cli_test::recorded_ns(f), static_cast<pid_t>(std::stol(text)));
  }
  pid_t find(ino_t ns, pid_t inner) const { return find_in(processes(), ns, inner); }
  static pid_t find_in(const std::map<pid_t, Seen>& all, ino_t ns, pid_t inner) {
    for (const auto& [pid, seen] : all) {
      if (seen.ns == ns && seen.inner == inner) return pid;
    }
    return -1;
  }
  // The guard: the client's child.
  pid_t guard() const {
    for (const auto& [pid, seen] : processes()) {
      if (seen.parent == client_) return pid;
    }
    return -1;
  }

  // The wait status of process `inner` of the client's namespace once its
  // orphan came to that namespace's first process and was reaped there;
  // nullopt when none came within `limit`.
  std::optional<int> orphan_status(pid_t inner, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Exit exit{};
      const ssize_t n = ::read(exits_, &exit, sizeof exit);
      if (n == static_cast<ssize_t>(sizeof exit)) {
        if (exit.pid == inner) return exit.status;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (n == 0 || (n < 0 && errno != EAGAIN) || left.count() <= 0) return std::nullopt;
      pollfd p{exits_, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  std::optional<std::string> line(std::chrono::milliseconds limit = kHang) { return read_line(from_client_, limit); }
  std::optional<std::string> ask(const std::string& command) {
    const std::string text = command + "\n";
    if (::write(to_client_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    return line();
  }
  void send(const std::string& command) {
    const std::string text = command + "\n";
    ASSERT_EQ(::write(to_client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The running processes of the namespace and those inside it but its
  // reaper and, when `client_too` is false, the client; empty once every
  // one has ended. At most `shown` are named, then the count.
  std::string running(bool client_too, size_t shown = 40) const {
    std::string out;
    size_t count = 0;
    for (const auto& [pid, seen] : processes()) {
      if (pid == init_ || (!client_too && pid == client_) || !seen.running) continue;
      if (++count <= shown) out += " " + std::to_string(pid) + "(" + seen.leader_state + ")";
    }
    if (count > shown) out += " ... " + std::to_string(count) + " in all";
    return out;
  }

 private:
  enum class Step : int { kInitPid, kCap, kCores, kSession, kUnshare, kPrivate, kFork, kProc, kUser, kExec };
  static constexpr const char* kStepNames[] = {"init",  "join the pids cgroup", "sched_setaffinity", "setsid",
                                               "unshare", "mount --make-rprivate /", "fork",
                                               "mount proc", "setuid", "exec"};
  struct Message {
    Step step;
    int value;
  };
  struct Exit {
    pid_t pid;
    int status;
  };

  pid_t outer_ = -1, init_ = -1, client_ = -1;
  int to_client_ = -1, from_client_ = -1, exits_ = -1, client_fd_ = -1;
  ino_t ns_ = 0;
  std::string refused_;
  Step failed_step_ = Step::kInitPid;
  int refused_errno_ = 0;
};

// How the connector's session ends.
enum class End {
  kClientKilled,  // SIGKILL to the client
  kStop,          // the page's stop
  kOwnExit,       // the connector exits, its descendants running on
  kGuardKilled,   // SIGKILL to the guard from outside, the client running
  kBothKilled,    // SIGKILL to the guard and then at once to the client
};

struct Case {
  const char* name;
  std::string tree;  // the fake's lines that start the descendants
  End end;
};

const std::string kRunning = "never_exit=1\nignore_sigterm=1\n";

// Waits for the client's start and the connector's record; skips where the
// kernel refused the namespace.
void await_start(NamespacedClient& client, const CliFolder& f) {
  if (client.kernel_refused()) GTEST_SKIP() << "the kernel refuses this test's namespace: " << client.refused();
  ASSERT_EQ(client.refused(), "");
  ASSERT_EQ(client.line(), std::optional<std::string>("started"));
  ASSERT_TRUE(eventually([&] { return !f.one("pid").empty(); }, kHang)) << "the connector never wrote its record";
}

// The form the guard was asked for is the one that ran: a container of its
// own, or the connector in the client's namespace.
void expect_form(const NamespacedClient& client, const NamespacedClient::Options& options, const CliFolder& f) {
  EXPECT_EQ(workspace_cli_test::recorded_ns(f) != client.ns(), !options.walks_tree)
      << "the connector's pid namespace: " << f.one("pid_ns");
}

// What a case's end is held to besides its scan of the namespace.
struct EndCheck {
  std::chrono::milliseconds limit{0};  // 0: kGone, or kGoneWalked where the tree is walked
  // A killed client's end is counted from its last thread's end, not from
  // the kill: the guard cannot hear it sooner, and a busy session of the
  // client's may take a while to let it die.
  bool from_the_clients_end = false;
  // Asked once the scan finds nothing: what else is left, empty when
  // nothing is. Without it the scan decides alone.
  std::function<std::string(const NamespacedClient&)> left;
  std::chrono::milliseconds* took = nullptr;  // how long the end took, to the last process gone
};

// Runs one case: starts the client, checks the tree is as the case says
// (`expect_tree`), ends the session and expects every process of the tree
// and the guard gone within the limit, and the status the page then sees.
void run_case(const Case& c, const NamespacedClient::Options& options, const CliFolder& f,
              const std::function<void(NamespacedClient&, const CliFolder&)>& expect_tree,
              const EndCheck& check = {}) {
  SCOPED_TRACE(c.name);
  // The connector that is to exit waits for the go-ahead, once the tree has
  // been looked at.
  f.scenario(c.tree + (c.end == End::kOwnExit ? "wait_file=go\nexit=0\n" : kRunning));
  ::unlink((f.config_dir() / "fake-record.txt").c_str());
  ::unlink((f.config_dir() / "go").c_str());
  NamespacedClient client(f, options);
  await_start(client, f);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  expect_form(client, options, f);
  const pid_t guard = client.guard();
  {
    // The connector and the guard run, as does what the case started.
    const auto all = client.processes();
    ASSERT_TRUE(all.count(guard) && all.at(guard).running) << "the guard";
    const pid_t connector = client.recorded(f, "pid");
    ASSERT_TRUE(all.count(connector) && all.at(connector).running) << "the connector";
  }
  expect_tree(client, f);
  if (::testing::Test::HasFatalFailure()) return;

  auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit = check.limit.count() > 0 ? check.limit
                                          : options.walks_tree  ? kGoneWalked
                                                                : kGone;
  const auto gone = [&](bool client_too) {
    std::string left;
    const bool ended = eventually(
        [&] {
          left = client.running(client_too);
          if (left.empty() && check.left) left = check.left(client);
          return left.empty();
        },
        limit);
    if (check.took != nullptr) {
      *check.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    EXPECT_TRUE(ended) << "still there " << limit.count() << " ms after the end:" << left;
  };
  switch (c.end) {
    case End::kClientKilled:
    case End::kBothKilled: {
      const pid_t outer = client.client_pid();
      ASSERT_GT(outer, 0);
      // The guard first: it dies before it can see the client's end.
      if (c.end == End::kBothKilled) {
        ASSERT_EQ(::kill(guard, SIGKILL), 0);
      }
      ASSERT_EQ(::kill(outer, SIGKILL), 0);
      if (check.from_the_clients_end) {
        ASSERT_TRUE(client.client_ended(kHang)) << "the killed client never ended";
        start = std::chrono::steady_clock::now();
      }
      gone(true);
      break;
    }
    case End::kStop:
      client.send("stop");
      gone(false);
      EXPECT_EQ(client.line(), std::optional<std::string>(std::to_string(static_cast<int>(ConnectorState::kStopped)) +
                                                          " -"));
      break;
    case End::kOwnExit:
    case End::kGuardKilled:
      if (c.end == End::kOwnExit) f.file("go", "");
      if (c.end == End::kGuardKilled) {
        ASSERT_EQ(::kill(guard, SIGKILL), 0);
      }
      gone(false);
      EXPECT_EQ(client.ask("wait"), std::optional<std::string>(
                                        std::to_string(static_cast<int>(ConnectorState::kFailed)) +  " "
                                        "workspace_cli_connector_exited"));
      break;
  }
}

// The guard's two forms, each test run in both.
struct Form {
  const char* name;
  bool walks_tree;
};
constexpr Form kForms[] = {{"a container", false}, {"the tree walked", true}};

// A thread group whose first thread has ended while another runs on (Z in
// /proc/PID/stat, "Zl" in ps), in a session of its own, an orphan: the guard
// kills it by pid whatever its state, and reaps it only once the kernel
// reports it exited. A member of the connector's group that holds the pipes
// and ignores SIGTERM, the guard killed from outside: the client kills the
// connector's group itself (where the tree is walked), the container ends
// with its init (the guard's death kills it), and the page sees the
// connector's exit.
TEST(ConnectorGuard, NothingSurvivesAZombieLeaderOrAKilledGuard) {
  CliFolder f;
  const std::string zombie = "zombie_leader=1\n";
  const Case cases[] = {
      {"a zombie leader, the client killed", zombie, End::kClientKilled},
      {"a zombie leader, the page's stop", zombie, End::kStop},
      {"a zombie leader, the connector's own exit", zombie, End::kOwnExit},
      {"a group member holding the pipes, the guard killed", "grandchild=hold\n", End::kGuardKilled},
  };
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    for (const Case& c : cases) {
      NamespacedClient::Options options;
      options.walks_tree = form.walks_tree;
      run_case(c, options, f, [&](NamespacedClient& client, const CliFolder& rec) {
        const auto all = client.processes();
        if (c.end == End::kGuardKilled) {
          const pid_t member = client.recorded(rec, "grandchild");
          ASSERT_TRUE(all.count(member) && all.at(member).running) << "the group member";
          return;
        }
        const pid_t leader = client.recorded(rec, "zombie_leader");
        ASSERT_TRUE(all.count(leader));
        EXPECT_EQ(all.at(leader).leader_state, 'Z') << "its first thread has ended";
        EXPECT_TRUE(all.at(leader).running) << "another thread runs on";
      });
      if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
  }
}

// The guard and the client killed at once, the connector's session in its
// container with descendants that left the connector's group: no one is
// left to end the session but the kernel, and the init's death with its
// guard takes the whole namespace along.
TEST(ConnectorGuard, TheContainerEndsWhenTheGuardAndTheClientAreKilledAtOnce) {
  CliFolder f;
  NamespacedClient::Options options;
  run_case({"escapers, the guard and the client killed", "grandchild=hold\nescapers=1\n", End::kBothKilled}, options,
           f, [&](NamespacedClient& client, const CliFolder& rec) {
             const auto all = client.processes();
             const ino_t ns = workspace_cli_test::recorded_ns(rec);
             const std::vector<std::string> escapers = rec.values("escaper");
             ASSERT_EQ(escapers.size(), 2U);
             for (const std::string& p : escapers) {
               const pid_t seen = client.find(ns, static_cast<pid_t>(std::stol(p)));
               ASSERT_TRUE(all.count(seen) && all.at(seen).running) << "escaper " << p;
             }
           });
}

// What a descendant may do to the guard from inside the tree, each end run
// in both forms: open the lifeline anew through /proc/<guard>/fd/3 for
// writing and hold it (in a session of its own), so that the lifeline never
// reaches its end; or PTRACE_SEIZE the connector and never wait, so that the
// connector's end shows to that tracer alone and not to its parent. The
// guard watches the client and the connector themselves: the client's
// SIGKILL and the page's stop end everything all the same, and the
// connector's exit ends the session and reads as that exit. Where the
// descendant is allowed the open or the seize, the test checks that it got
// it (an ordinary user's descendant in the user's container may not open the
// guard's descriptors: it is in another user namespace).
void expect_the_guard_sees_past_its_descendants(const std::function<NamespacedClient::Options(const Form&)>& options_for,
                                                const CliFolder& f, bool as_user) {
  const std::string holder = "reopen_lifeline=1\n";
  const Case cases[] = {
      {"the lifeline held open, the client killed", holder, End::kClientKilled},
      {"the lifeline held open, the page's stop", holder, End::kStop},
      {"the connector traced, its own exit", "trace_connector=1\n", End::kOwnExit},
  };
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const NamespacedClient::Options options = options_for(form);
    for (const Case& c : cases) {
      run_case(c, options, f, [&](NamespacedClient& client, const CliFolder& rec) {
        const auto all = client.processes();
        const bool holds = c.tree == holder;
        const pid_t descendant = client.recorded(rec, holds ? "lifeline_holder" : "tracer");
        ASSERT_TRUE(all.count(descendant) && all.at(descendant).running) << "the descendant";
        const std::string got = rec.one(holds ? "reopened" : "traced");
        if (holds && as_user && !options.walks_tree) {
          std::printf("[ note ] the user's descendant in the container, its open of the lifeline: %s\n",
                      std::strerror(std::stoi(got)));
        } else {
          ASSERT_EQ(got, "0") << (holds ? "the open of the lifeline: " : "the seize: ") << std::strerror(std::stoi(got));
        }
      });
      if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
  }
}

TEST(ConnectorGuard, NothingSurvivesAHeldLifelineOrATracedConnector) {
  CliFolder f;
  expect_the_guard_sees_past_its_descendants(
      [](const Form& form) {
        NamespacedClient::Options options;
        options.walks_tree = form.walks_tree;
        return options;
      },
      f, false);
}

// The counts the fake's storm keeps of its links, as they stand; empty when
// it made none.
std::vector<fake_cli::StormChainCounts> storm_counts(const CliFolder& f) {
  const int fd = ::open((f.config_dir() / fake_cli::kStormCountsFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  constexpr size_t kEntry = sizeof(fake_cli::StormChainCounts);
  const size_t chains = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) / kEntry : 0;
  const size_t size = chains * kEntry;
  void* map = chains > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return {};
  const auto* shared = static_cast<const fake_cli::StormChainCounts*>(map);
  std::vector<fake_cli::StormChainCounts> out(chains);
  for (size_t i = 0; i < chains; ++i) {
    out[i].links = __atomic_load_n(&shared[i].links, __ATOMIC_RELAXED);
    out[i].stopped = __atomic_load_n(&shared[i].stopped, __ATOMIC_RELAXED);
  }
  ::munmap(map, size);
  return out;
}

// Starts the storm the fake set up (storm_go=storm_go) and waits until
// every one of its `chains` has started links of its own, and then until
// the storm has started as many again, none of them stopping, as its links
// count them: the storm runs whole as the end starts. A look at /proc
// cannot tell, since it misses links that fork and exit faster than it
// reads; and the storm starts only now, since a look at it running would
// take as long as the machine is slow.
void expect_storm_running(const CliFolder& f, size_t chains) {
  f.file("storm_go", "");
  std::vector<fake_cli::StormChainCounts> now;
  const auto total = [&] {
    uint64_t links = 0;
    for (const auto& c : now) links += c.links;
    return links;
  };
  const auto stopped = [&] { return std::any_of(now.begin(), now.end(), [](const auto& c) { return c.stopped; }); };
  // Its first link counts one, its successor two.
  const bool forked = eventually(
      [&] {
        now = storm_counts(f);
        return now.size() == chains && std::all_of(now.begin(), now.end(), [](const auto& c) { return c.links > 1; });
      },
      kHang);
  ASSERT_EQ(now.size(), chains) << "the storm's counts";
  ASSERT_TRUE(forked) << "chains that started no link in " << kHang.count() << " s: "
                      << std::count_if(now.begin(), now.end(), [](const auto& c) { return c.links < 2; });
  const uint64_t then = total();
  const bool going = eventually(
      [&] {
        now = storm_counts(f);
        return stopped() || total() >= then + chains;
      },
      kHang);
  ASSERT_FALSE(stopped()) << "a chain stopped forking before the end";
  ASSERT_TRUE(going) << "the storm started " << total() - then << " links in " << kHang.count() << " s";
}

// The trees a forking program makes that outran the end of one generation a
// round, each ended in every way, in both forms: a live chain of
// descendants thousands deep whose first link left the session, and storms
// of fork-and-exit links that each leave their session while the storm
// lasts (it lasts long past the test's look and kGone, so a link that
// survived the end is still there). Capped by a pids cgroup; where the
// machine has none, skipped. Every link of a running storm is runnable and
// takes its share of the cores from the guard, whose walked form ends it in
// rounds: the storm is as large as two cores let that form end it within
// its bound.
constexpr long kStormChains = 128;

TEST(ConnectorGuard, NothingSurvivesDeepChainsOrStormsOfSessionLeavers) {
  struct Tree {
    const char* name;
    std::string lines;
    long processes;  // how many it holds at most
  };
  const Tree trees[] = {
      // They live long past any look of the test at them (a look at 8,000
      // processes takes a while on a busy machine).
      {"a live chain 3,000 deep", "chain=3000\ngrandchild_ms=600000\n", 3000},
      {"a live chain 8,000 deep", "chain=8000\ngrandchild_ms=600000\n", 8000},
      {"128 fork-and-exit chains", "storm=" + std::to_string(kStormChains) + "\nstorm_go=storm_go\nstorm_ms=600000\ngrandchild_ms=600000\n",
       2 * kStormChains},
  };
  const End ends[] = {End::kClientKilled, End::kStop, End::kOwnExit};
  const char* end_names[] = {"the client killed", "the page's stop", "the connector's own exit"};
  CliFolder f;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    for (const Tree& tree : trees) {
      for (size_t e = 0; e < std::size(ends); ++e) {
        const std::string name = std::string(tree.name) + ", " + end_names[e];
        // The client's threads, the guard, its init, the connector and
        // room for the storm's links between a fork and an exit.
        PidsCap cap(tree.processes + 512);
        if (!cap.refused().empty()) GTEST_SKIP() << "no pids cgroup to cap the forks with: " << cap.refused();
        NamespacedClient::Options options;
        options.walks_tree = form.walks_tree;
        options.cgroup_procs = cap.procs();
        std::chrono::milliseconds took{-1};
        EndCheck timed;
        timed.took = &took;
        ::unlink((f.config_dir() / "storm_go").c_str());
        run_case({name.c_str(), tree.lines, ends[e]}, options, f,
                                   [&](NamespacedClient& client, const CliFolder& rec) {
          if (tree.lines.rfind("chain", 0) == 0) {
            const auto all = client.processes();
            ASSERT_NE(rec.one("chain_last"), "0") << "the chain could not grow";
            const ino_t ns = workspace_cli_test::recorded_ns(rec);
            const pid_t last =
                NamespacedClient::find_in(all, ns, static_cast<pid_t>(std::stol(rec.one("chain_last"))));
            const pid_t connector = NamespacedClient::find_in(all, ns, static_cast<pid_t>(std::stol(rec.one("pid"))));
            ASSERT_TRUE(all.count(last) && all.at(last).running) << "its last link";
            EXPECT_NE(::getsid(last), ::getsid(connector)) << "the chain left the connector's session";
            EXPECT_GE(all.size(), static_cast<size_t>(tree.processes));
          } else {
            ASSERT_EQ(rec.one("storm"), std::to_string(kStormChains)) << "chains that started";
            expect_storm_running(rec, kStormChains);
          }
        }, timed);
        std::printf("[ measured ] %s, %s: every process gone %lld ms after the end (peak %ld tasks)\n", form.name,
                    name.c_str(), static_cast<long long>(took.count()), cap.peak());
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
      }
    }
  }
}

// The ordinary user the client runs as in the tests of hidden descendants.
constexpr uid_t kUser = 65534;

// Why the kernel refuses a private mount and pid namespace to this
// process (not root, say); empty when it makes one.
std::string namespace_refused() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWPID) == 0 ? 0 : errno);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "";
  const int error = WEXITSTATUS(status);
  return error == EPERM || error == EINVAL || error == ENOSYS ? std::string("unshare: ") + std::strerror(error) : "";
}

// Opens `f` to kUser: it reads the folder and writes the fake's record.
void open_to_user(const CliFolder& f) {
  fs::permissions(f.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(f.config_dir().c_str(), kUser, kUser), 0) << std::strerror(errno);
}

// A set-user-ID copy of `program`, owned by root, in f's folder.
fs::path setuid_copy(const CliFolder& f, const fs::path& program, const std::string& name) {
  const fs::path copy = f.root() / name;
  fs::copy_file(program, copy);
  EXPECT_EQ(::chown(copy.c_str(), 0, 0), 0);
  EXPECT_EQ(::chmod(copy.c_str(), 04755), 0);
  return copy;
}

// Whether an ordinary user may make a user namespace here (the guard's
// container as that user needs one); empty when it may, else why not.
std::string user_namespace_refused() {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(250);
    ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no answer";
  const int error = WEXITSTATUS(status);
  return error == 0 ? "" : std::string("unshare as the user: ") + std::strerror(error);
}

// A client folder handed to kUser, for the tests whose client runs as that
// user; skipped where the kernel refuses the namespaces.
class ConnectorGuardAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string refused = namespace_refused();
    if (!refused.empty()) GTEST_SKIP() << "the kernel refuses this test's namespace: " << refused;
    open_to_user(f);
  }
  // The user's container needs a user namespace: where the machine gives
  // none, the guard walks the tree all the same, and the test says so.
  NamespacedClient::Options as_user(const Form& form, bool hidepid) {
    NamespacedClient::Options options;
    options.hidepid = hidepid;
    options.user = kUser;
    options.walks_tree = form.walks_tree;
    if (!form.walks_tree && !user_namespace_refused().empty()) {
      std::printf("[ note ] %s: the guard walks the tree here\n", user_namespace_refused().c_str());
      options.walks_tree = true;
    }
    return options;
  }
  CliFolder f;
};

// /proc mounted hidepid=2 and the client an ordinary user: a descendant that
// made itself not dumpable, and one that runs a set-user-ID program, cannot
// be seen in /proc/PID by the user. The walked tree finds the guard's
// children in its own /proc/self/task/*/children and kills what it cannot
// read; in the user's container the set-user-ID program gains no privilege
// and the init's end takes everything.
TEST_F(ConnectorGuardAsUser, NothingSurvivesThatHidepidHides) {
  const fs::path helper = setuid_copy(f, fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", "helper");
  const std::string hidden = "hidden=1\nsetuid_helper=" + helper.string() + "\n";
  const Case cases[] = {
      {"hidden descendants, the client killed", hidden, End::kClientKilled},
      {"hidden descendants, the page's stop", hidden, End::kStop},
      {"hidden descendants, the connector's own exit", hidden, End::kOwnExit},
  };
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const NamespacedClient::Options options = as_user(form, true);
    for (const Case& c : cases) {
      run_case(c, options, f, [&](NamespacedClient& client, const CliFolder& rec) {
        // Both run and neither can be seen by the user; the helper runs as
        // root where the tree is walked, as the user in a container.
        const auto all = client.processes();
        const std::vector<std::string> pids = rec.values("hidden");
        ASSERT_EQ(pids.size(), 2U);
        EXPECT_EQ(rec.values("visible"), (std::vector<std::string>{"0", "0"})) << "hidepid=2 hides them from the user";
        const ino_t ns = workspace_cli_test::recorded_ns(rec);
        std::vector<pid_t> seen;
        for (const std::string& p : pids) {
          seen.push_back(client.find(ns, static_cast<pid_t>(std::stol(p))));
          ASSERT_TRUE(all.count(seen.back()) && all.at(seen.back()).running) << p;
        }
        const pid_t guard = client.guard();
        ASSERT_TRUE(all.count(guard));
        EXPECT_EQ(all.at(guard).effective_uid, kUser) << "the guard runs as the user";
        EXPECT_EQ(all.at(seen[1]).effective_uid, options.walks_tree ? 0U : kUser)
            << (options.walks_tree ? "the helper is set-user-ID root" : "no privilege is gained in a user namespace");
      });
      if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
  }
}

TEST_F(ConnectorGuardAsUser, NothingSurvivesAHeldLifelineOrATracedConnector) {
  expect_the_guard_sees_past_its_descendants([this](const Form& form) { return as_user(form, false); }, f, true);
}

// A storm of a bare program's fork-and-exit chains (fork_storm), each link
// in a session of its own, the tree walked: every link becomes an orphan of
// the guard, its subreaper, and orphans keep waiting to be reaped for as
// long as the storm lasts, yet the guard hears the client's SIGKILL and the
// page's stop at once. Nothing of the tree is left kGoneShallow after the end,
// as root and as an ordinary user. The storm starts once the client has
// started the connector, and runs, every chain forking, once fork_storm says
// so, and its orphans, waiting to be reaped, fill the cap before the end;
// it lasts long past the test's look and the end's limit. The
// client's namespace runs on two cores, as on the smallest machine the
// tests run on: there the links take the guard's share of the cores and
// their orphans come faster than it reaps them, where on many cores their
// exits queue in the kernel and the guard keeps up. Once more with the
// client's session busy (four busy loops on each of its cores, as a busy
// desktop session can be), the client killed: there the client takes a
// while to die, which the guard cannot hasten, and the bound counts from its
// end; what the guard does then takes the share of its own session. Capped
// by a pids cgroup.
constexpr long kBareStormChains = 128;

TEST_F(ConnectorGuardAsUser, AStormOfOrphansNeverHidesTheEndFromTheWalkedTree) {
  // A copy the user can run.
  const fs::path storm = f.root() / "fork_storm";
  fs::copy_file(FORK_STORM_PATH, storm);
  const fs::path go = f.config_dir() / "storm-go", mark = f.config_dir() / "storm-forking";
  const std::string tree = "spawn=" + storm.string() + " " + std::to_string(kBareStormChains) + " " + go.string() +
                           " " + mark.string() + " 600\n";
  const struct {
    const char* name;
    std::optional<uid_t> user;
  } users[] = {{"as root", std::nullopt}, {"as an ordinary user", kUser}};
  const struct {
    Case c;
    size_t busy_per_core;
  } cases[] = {
      {{"a storm of orphans, the client killed", tree, End::kClientKilled}, 0},
      {{"a storm of orphans, the page's stop", tree, End::kStop}, 0},
      {{"a storm of orphans, the client killed in a busy session", tree, End::kClientKilled}, 4},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    for (const auto& [c, busy_per_core] : cases) {
      // The client's threads, the guard, the connector, the storm's first
      // process, and room for more orphans than the guard reaps in
      // milliseconds: at the cap each place a reap frees is taken by a new
      // link while the rest wait.
      PidsCap cap(16 * kBareStormChains);
      if (!cap.refused().empty()) GTEST_SKIP() << "no pids cgroup to cap the forks with: " << cap.refused();
      NamespacedClient::Options options;
      options.user = u.user;
      options.walks_tree = true;
      options.cgroup_procs = cap.procs();
      options.cores = 2;
      options.busy_per_core = busy_per_core;
      ::unlink(go.c_str());
      ::unlink(mark.c_str());
      std::chrono::milliseconds took{-1};
      EndCheck check;
      check.limit = kGoneShallow;
      check.from_the_clients_end = busy_per_core > 0;
      check.took = &took;
      // Besides the scan, which a link that forks and exits between two of
      // its looks slips past: the cap counts every task until it is reaped,
      // and once the tree is gone it holds the namespace's outer process,
      // its first process and the client's threads alone (none once the
      // client has ended: its pid may be another's by then). The count is
      // read on both sides of the look at the client's threads, so that a
      // thread that ends meanwhile cannot stand in for a process left.
      check.left = [&cap](const NamespacedClient& client) -> std::string {
        const long before = cap.tasks();
        long client_tasks = 0;
        if (!client.client_ended()) {
          std::error_code ec;
          const fs::path threads = "/proc/" + std::to_string(client.client_pid()) + "/task";
          client_tasks = std::distance(fs::directory_iterator(threads, ec), fs::directory_iterator());
        }
        const long after = cap.tasks();
        if (before == after && after == 2 + client_tasks) return "";
        return " the cap holds " + std::to_string(after) + " tasks (" + std::to_string(before) +
               " just before), the client " + std::to_string(client_tasks);
      };
      run_case(c, options, f, [&](NamespacedClient&, const CliFolder& rec) {
        ASSERT_NE(rec.one("spawned"), "0") << "fork_storm could not be started";
        f.file("storm-go", "");
        ASSERT_TRUE(eventually([&] { return fs::exists(mark); }, kHang)) << "the storm never said that it runs";
        ASSERT_EQ(read_file(mark), std::to_string(kBareStormChains) + "\n") << "chains that fork";
        ASSERT_TRUE(eventually([&] { return cap.tasks() >= cap.limit() - kBareStormChains; }, kHang))
            << "the storm's orphans never filled the cap: " << cap.tasks() << " tasks";
      }, check);
      std::printf("[ measured ] the tree walked, %s, %s: every process gone %lld ms after the %s (peak %ld tasks)\n",
                  u.name, c.name, static_cast<long long>(took.count()),
                  check.from_the_clients_end ? "client's end" : "end", cap.peak());
      if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
  }
}

// The guard's bound on its end, 3 s from its first step.
constexpr auto kEndLimit = 3s;

// A descendant that the user cannot signal (a set-user-ID program that
// made root its real user too), the client killed, the tree walked: the
// guard cannot end it, and exits with 1 once its bound has passed instead of
// looking for ever (the exit that tells the client to kill what is left
// itself); so too when that descendant's processes keep forking, so that
// every walk of the tree finds new ones, once the fake says that each of its
// forkers has started a child. (In the user's container no such descendant
// can be made: see the helper's user above.) Capped by a pids cgroup.
TEST_F(ConnectorGuardAsUser, TheGuardGivesUpOnADescendantItCannotKill) {
  const fs::path root = setuid_copy(f, FAKE_MORVANE_PATH, "become-root");
  const fs::path forking = f.config_dir() / "forking";
  const struct {
    const char* name;
    long forkers;  // 0: none, it sleeps
  } cases[] = {
      {"one that sleeps", 0},
      {"one whose processes keep forking", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PidsCap cap(2000);
    if (!cap.refused().empty()) GTEST_SKIP() << "no pids cgroup to cap the forks with: " << cap.refused();
    const std::string args =
        c.forkers == 0 ? " --become-root"
                       : " --become-root --keep-forking " + std::to_string(c.forkers) + " " + forking.string();
    f.scenario("setuid_helper=" + root.string() + args + "\n" + kRunning);
    ::unlink((f.config_dir() / "fake-record.txt").c_str());
    ::unlink(forking.c_str());
    NamespacedClient::Options options = as_user(kForms[1], false);
    options.cgroup_procs = cap.procs();
    NamespacedClient client(f, options);
    await_start(client, f);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    const pid_t guard = client.guard();
    const pid_t unkillable = client.recorded(f, "hidden");
    // Its real user becomes root just after its start, and then its
    // forkers start.
    ASSERT_TRUE(eventually(
        [&] {
          const auto all = client.processes();
          return all.count(unkillable) && all.at(unkillable).running && all.at(unkillable).real_uid == 0 &&
                 (c.forkers == 0 || fs::exists(forking));
        },
        kHang));
    if (c.forkers > 0) {
      ASSERT_EQ(read_file(forking), std::to_string(c.forkers) + "\n") << "forkers that run";
    }
    const auto before = client.processes();
    ASSERT_TRUE(before.count(guard)) << "the guard";
    const pid_t guard_inner = before.at(guard).inner;
    const pid_t outer = client.client_pid();
    ASSERT_GT(outer, 0);
    ASSERT_EQ(::kill(outer, SIGKILL), 0);
    const fs::path stat = "/proc/" + std::to_string(guard) + "/stat";
    const bool ended = eventually(
        [&] {
          const char state = state_of(stat);
          return state == 0 || state == 'Z' || state == 'X';
        },
        kEndLimit + 1s);
    EXPECT_TRUE(ended) << "the guard still looks for its child";
    const auto all = client.processes();
    EXPECT_TRUE(all.count(unkillable) && all.at(unkillable).running) << "out of the user's reach";
    if (!ended) continue;
    // The client is gone: the guard's orphan comes to the namespace's first
    // process, which tells its exit.
    const std::optional<int> status = client.orphan_status(guard_inner, kHang);
    ASSERT_TRUE(status.has_value()) << "the guard's exit was not seen";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << "the guard gave up, and says so by its exit: wait status " << *status;
  }
}

// The user's namespace made but its map refused (/proc read-only in the
// client's mount namespace, so that writing uid_map fails with EROFS): the
// guard is left as it was and runs the connector in the walked form, or
// fails the start as an isolation failure; it never reports "started" for
// a connector that did not run.
TEST_F(ConnectorGuardAsUser, ARefusedMapLeavesNothingHalfMade) {
  const std::string refused = user_namespace_refused();
  if (!refused.empty()) GTEST_SKIP() << "no user namespace to refuse the map of: " << refused;
  f.scenario(kRunning);
  NamespacedClient::Options options = as_user(kForms[0], false);
  options.proc_read_only = true;
  NamespacedClient client(f, options);
  if (client.kernel_refused()) GTEST_SKIP() << "the kernel refuses this test's namespace: " << client.refused();
  ASSERT_EQ(client.refused(), "");
  const std::optional<std::string> first = client.line();
  ASSERT_TRUE(first.has_value()) << "the client ended without a word";
  if (*first != "started") {
    EXPECT_EQ(*first, "failed " + std::string(kIsolationFailed));
    return;
  }
  // The connector writes its record once it runs; a guard that reported a
  // connector that never ran has exited by then.
  ASSERT_TRUE(eventually([&] { return !f.one("pid").empty() || client.guard() < 0; }, kHang));
  ASSERT_FALSE(f.one("pid").empty()) << "\"started\", and the connector never ran";
  options.walks_tree = true;
  expect_form(client, options, f);
  client.send("stop");
  EXPECT_TRUE(eventually([&] { return client.running(false).empty(); }, kGoneWalked)) << client.running(false);
  EXPECT_EQ(client.line(), std::optional<std::string>(std::to_string(static_cast<int>(ConnectorState::kStopped)) + " -"));
}

}  // namespace
}  // namespace workspace_cli
