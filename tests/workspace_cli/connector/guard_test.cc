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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include <vector>

#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/connector/connector.h"

extern char** environ;

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace_cli_test::CliFolder;
using workspace_cli_test::eventually;

// Bounds only a hang: nothing the tests expect comes anywhere near it.
constexpr auto kHang = 300s;
// How soon after the end every process of the tree must be gone.
constexpr auto kGone = 2s;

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

// One process of a pid namespace as this process sees it.
struct Seen {
  pid_t outer = -1;
  char leader_state = 0;  // that of its first thread: Z once that one ended
  bool running = false;   // one of its threads has not ended
  uid_t real_uid = 0, effective_uid = 0;
};

// The processes of pid namespace `ns`, by their pid in there. One that ends
// while it is looked at may be missing or show as not running.
std::map<pid_t, Seen> processes_in(ino_t ns) {
  std::map<pid_t, Seen> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((entry.path() / "ns" / "pid").c_str(), &st) != 0 || st.st_ino != ns) continue;
    Seen seen;
    seen.outer = static_cast<pid_t>(std::stol(name));
    pid_t inner = -1;
    std::istringstream status(read_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "NSpid:") {
        for (pid_t p; fields >> p;) inner = p;  // the last one is the innermost
      } else if (key == "Uid:") {
        fields >> seen.real_uid >> seen.effective_uid;
      }
    }
    if (inner < 0) continue;
    seen.leader_state = state_of(entry.path() / "stat");
    std::error_code task_ec;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", task_ec)) {
      const char s = state_of(task.path() / "stat");
      if (s != 0 && s != 'Z' && s != 'X') seen.running = true;
    }
    out[inner] = seen;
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
  };

  NamespacedClient(const CliFolder& f, const Options& options) {
    const std::vector<std::string> args = {"connector_driver", MORVANE_GUARD_PATH, f.executable().string(),
                                           f.config_dir().string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2], in[2], out[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      refused_ = "pipe2: " + std::string(std::strerror(errno));
      return;
    }
    const char* mount_data = options.hidepid ? "hidepid=2" : nullptr;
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
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, mount_data) != 0) fail(Step::kProc);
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
      // The reaper of the namespace's orphans, until the test kills it.
      for (;;) {
        if (::wait(nullptr) < 0 && errno == ECHILD) {
          const timespec pause{0, 10'000'000};
          ::nanosleep(&pause, nullptr);
        }
      }
    }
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
    if (client_ <= 0) refused_ = "no client in the namespace";
  }

  ~NamespacedClient() {
    if (init_ > 0) ::kill(init_, SIGKILL);
    if (outer_ > 0) ::waitpid(outer_, nullptr, 0);
    if (to_client_ >= 0) ::close(to_client_);
    if (from_client_ >= 0) ::close(from_client_);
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

  std::map<pid_t, Seen> processes() const { return processes_in(ns_); }
  pid_t outer(pid_t inner) const {
    const auto all = processes();
    const auto it = all.find(inner);
    return it == all.end() ? -1 : it->second.outer;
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

  // The running processes of the namespace but its reaper and, when
  // `client_too` is false, the client; empty once every one has ended.
  std::string running(bool client_too) const {
    std::string out;
    for (const auto& [inner, seen] : processes()) {
      if (inner == 1 || (!client_too && seen.outer == client_) || !seen.running) continue;
      out += " " + std::to_string(inner) + "(" + seen.leader_state + ")";
    }
    return out;
  }

 private:
  enum class Step : int { kInitPid, kUnshare, kPrivate, kFork, kProc, kUser, kExec };
  static constexpr const char* kStepNames[] = {"init", "unshare", "mount --make-rprivate /", "fork",
                                               "mount proc", "setuid", "exec"};
  struct Message {
    Step step;
    int value;
  };

  pid_t outer_ = -1, init_ = -1, client_ = -1;
  int to_client_ = -1, from_client_ = -1;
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

// Runs one case: starts the client, checks the tree is as the case says
// (`expect_tree`), ends the session and expects every process of the tree
// and the guard gone within kGone, and the status the page then sees.
void run_case(const Case& c, const NamespacedClient::Options& options, const CliFolder& f,
              const std::function<void(NamespacedClient&, const CliFolder&)>& expect_tree) {
  SCOPED_TRACE(c.name);
  // The connector that is to exit waits for the go-ahead, once the tree has
  // been looked at.
  f.scenario(c.tree + (c.end == End::kOwnExit ? "wait_file=go\nexit=0\n" : kRunning));
  ::unlink((f.config_dir() / "fake-record.txt").c_str());
  ::unlink((f.config_dir() / "go").c_str());
  NamespacedClient client(f, options);
  await_start(client, f);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  const pid_t guard = static_cast<pid_t>(std::stol(f.one("ppid")));
  {
    // The connector and the guard run, as does what the case started.
    const auto all = client.processes();
    ASSERT_TRUE(all.count(guard) && all.at(guard).running) << "the guard";
    const pid_t connector = static_cast<pid_t>(std::stol(f.one("pid")));
    ASSERT_TRUE(all.count(connector) && all.at(connector).running) << "the connector";
  }
  expect_tree(client, f);
  if (::testing::Test::HasFatalFailure()) return;

  const auto gone = [&](bool client_too) {
    std::string left;
    const bool ended = eventually([&] { return (left = client.running(client_too)).empty(); }, kGone);
    EXPECT_TRUE(ended) << "still running " << kGone.count() << " s after the end, by pid in the namespace:" << left;
  };
  switch (c.end) {
    case End::kClientKilled: {
      const pid_t outer = client.client_pid();
      ASSERT_GT(outer, 0);
      ASSERT_EQ(::kill(outer, SIGKILL), 0);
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
        const pid_t outer = client.outer(guard);
        ASSERT_GT(outer, 0);
        ASSERT_EQ(::kill(outer, SIGKILL), 0);
      }
      gone(false);
      EXPECT_EQ(client.ask("wait"), std::optional<std::string>(
                                        std::to_string(static_cast<int>(ConnectorState::kFailed)) + " " +
                                        kConnectorExited));
      break;
  }
}

// A thread group whose first thread has ended while another runs on (Z in
// /proc/PID/stat, "Zl" in ps), in a session of its own, an orphan: the guard
// kills it by pid whatever its state, and reaps it only once the kernel
// reports it exited. A member of the connector's group that holds the pipes
// and ignores SIGTERM, the guard killed from outside: the client kills the
// connector's group itself, and the page sees the connector's exit.
TEST(ConnectorGuard, NothingSurvivesAZombieLeaderOrAKilledGuard) {
  CliFolder f;
  const std::string zombie = "zombie_leader=1\n";
  const Case cases[] = {
      {"a zombie leader, the client killed", zombie, End::kClientKilled},
      {"a zombie leader, the page's stop", zombie, End::kStop},
      {"a zombie leader, the connector's own exit", zombie, End::kOwnExit},
      {"a group member holding the pipes, the guard killed", "grandchild=hold\n", End::kGuardKilled},
  };
  for (const Case& c : cases) {
    run_case(c, {}, f, [&](NamespacedClient& client, const CliFolder& rec) {
      const auto all = client.processes();
      if (c.end == End::kGuardKilled) {
        const pid_t member = static_cast<pid_t>(std::stol(rec.one("grandchild")));
        ASSERT_TRUE(all.count(member) && all.at(member).running) << "the group member";
        return;
      }
      const pid_t leader = static_cast<pid_t>(std::stol(rec.one("zombie_leader")));
      ASSERT_TRUE(all.count(leader));
      EXPECT_EQ(all.at(leader).leader_state, 'Z') << "its first thread has ended";
      EXPECT_TRUE(all.at(leader).running) << "another thread runs on";
    });
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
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

// A client folder handed to kUser, for the tests whose client runs as that
// user; skipped where the kernel refuses the namespaces.
class ConnectorGuardAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string refused = namespace_refused();
    if (!refused.empty()) GTEST_SKIP() << "the kernel refuses this test's namespace: " << refused;
    open_to_user(f);
  }
  CliFolder f;
};

// /proc mounted hidepid=2 and the client an ordinary user: a descendant that
// made itself not dumpable, and one that runs a set-user-ID program, cannot
// be seen in /proc/PID by the guard; it finds its children in its own
// /proc/self/task/*/children.
TEST_F(ConnectorGuardAsUser, NothingSurvivesThatHidepidHides) {
  const fs::path helper = setuid_copy(f, fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", "helper");
  const std::string hidden = "hidden=1\nsetuid_helper=" + helper.string() + "\n";
  const Case cases[] = {
      {"hidden descendants, the client killed", hidden, End::kClientKilled},
      {"hidden descendants, the page's stop", hidden, End::kStop},
      {"hidden descendants, the connector's own exit", hidden, End::kOwnExit},
  };
  for (const Case& c : cases) {
    run_case(c, {true, kUser}, f, [&](NamespacedClient& client, const CliFolder& rec) {
      // Both run, neither can be seen by the user, and the helper runs as
      // root: what the case is about holds here.
      const auto all = client.processes();
      const std::vector<std::string> pids = rec.values("hidden");
      ASSERT_EQ(pids.size(), 2U);
      EXPECT_EQ(rec.values("visible"), (std::vector<std::string>{"0", "0"})) << "hidepid=2 hides them from the user";
      for (const std::string& p : pids) {
        const pid_t pid = static_cast<pid_t>(std::stol(p));
        ASSERT_TRUE(all.count(pid) && all.at(pid).running) << p;
      }
      const pid_t guard = static_cast<pid_t>(std::stol(rec.one("ppid")));
      if (all.count(guard)) {
        EXPECT_EQ(all.at(guard).effective_uid, kUser) << "the guard runs as the user";
      }
      EXPECT_EQ(all.at(static_cast<pid_t>(std::stol(pids[1]))).effective_uid, 0U) << "the helper is set-user-ID root";
    });
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

// A descendant that the user cannot signal (a set-user-ID program that
// made root its real user too), the client killed: the guard cannot end it,
// and exits after its last round instead of looking for ever.
TEST_F(ConnectorGuardAsUser, TheGuardGivesUpOnADescendantItCannotKill) {
  const fs::path root = setuid_copy(f, FAKE_MORVANE_PATH, "become-root");
  f.scenario("setuid_helper=" + root.string() + " --become-root\n" + kRunning);
  NamespacedClient client(f, {false, kUser});
  await_start(client, f);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  const pid_t guard = static_cast<pid_t>(std::stol(f.one("ppid")));
  const pid_t unkillable = static_cast<pid_t>(std::stol(f.one("hidden")));
  // Its real user becomes root just after its start.
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = client.processes();
        return all.count(unkillable) && all.at(unkillable).running && all.at(unkillable).real_uid == 0;
      },
      kHang));
  const pid_t outer = client.client_pid();
  ASSERT_GT(outer, 0);
  ASSERT_EQ(::kill(outer, SIGKILL), 0);
  // Its rounds take about 3 s.
  EXPECT_TRUE(eventually(
      [&] {
        const auto all = client.processes();
        return !all.count(guard) || !all.at(guard).running;
      },
      20s))
      << "the guard still looks for its child";
  const auto all = client.processes();
  EXPECT_TRUE(all.count(unkillable) && all.at(unkillable).running) << "out of the user's reach";
}

}  // namespace
}  // namespace workspace_cli
