#include "workspace_cli/connector/connector.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/connector/pid_view.h"

namespace workspace_cli {
namespace {

using namespace std::chrono_literals;
using workspace_cli_test::alive;
using workspace_cli_test::CliFolder;
using workspace_cli_test::StartedMarkClock;

// Polls `cond` up to `limit`, as workspace_cli_test::eventually does, but
// once one wait of a test has run out the test has failed, and its later
// waits look once: a fault then fails the test after one limit instead of
// adding every later one up to the program's time-out.
const ::testing::TestInfo* current_test() { return ::testing::UnitTest::GetInstance()->current_test_info(); }
std::atomic<const ::testing::TestInfo*> g_wait_ran_out_in{nullptr};
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  if (g_wait_ran_out_in.load() == current_test()) return cond();
  if (workspace_cli_test::eventually(cond, limit)) return true;
  g_wait_ran_out_in = current_test();
  return false;
}

const std::string kConnectedLine = R"({"ok":true,"data":{"event":"connected"}})";

pid_t to_pid(const std::string& text) { return text.empty() ? -1 : static_cast<pid_t>(std::stol(text)); }

// kill(2) of one recorded process. A pid the fake did not record (-1) or
// that is no single process (0, 1) is refused: kill(-1, ...) as root would
// signal every process of the machine.
int signal_one(pid_t pid, int signal) {
  if (pid <= 1) {
    ADD_FAILURE() << "no recorded pid to signal: " << pid;
    errno = ESRCH;
    return -1;
  }
  return ::kill(pid, signal);
}

// Limits a busy machine still keeps: a connector that is to connect does so
// long before `connect`, and its output threads end long before `readers`
// once it has been ended. Tests of a limit shorten only that one.
ConnectorOptions short_options() {
  ConnectorOptions o;
  o.guard_program = std::filesystem::path(MORVANE_GUARD_PATH);
  o.timing.connect = 60s;
  o.timing.readers = 5s;
  return o;
}

// Longer than any wait for an end the test expects: a stop that waited for
// its deadline would take it whole.
const StopTiming kLongStop{60s};

WorkspaceCli cli_for(const CliFolder& f) {
  WorkspaceCli cli;
  cli.executable = f.executable();
  cli.config_dir = f.config_dir();
  cli.path_env = "/usr/bin:/bin";
  return cli;
}

base::Result<ConnectorStatus> start(const WorkspaceCli& cli, const ConnectorOptions& options = short_options()) {
  auto command = connector_command(cli);
  if (!command.ok()) return std::move(command).take_error();
  return connector_start(*cli.connector, std::move(command).value(), options);
}

ConnectorStatus snapshot(const WorkspaceCli& cli) {
  auto s = connector_status_snapshot(*cli.connector->status);
  EXPECT_TRUE(s.ok());
  return s.ok() ? s.value() : ConnectorStatus{};
}

// Waits until the supervisor has written a final status.
ConnectorStatus wait_inactive(const WorkspaceCli& cli, std::chrono::milliseconds limit = 60s) {
  EXPECT_TRUE(eventually([&] { return !snapshot(cli).active; }, limit));
  return snapshot(cli);
}

// The fake's record of the connector's start: its pid, its parent (the
// guard), its group, its grandchild and the escapers that left its group.
struct Pids {
  pid_t connector = -1, guard = -1, group = -1, grandchild = -1;
  std::vector<pid_t> escapers;
};
Pids recorded(const CliFolder& f) {
  EXPECT_TRUE(eventually([&] { return !f.one("pid").empty(); }, 60s));
  using workspace_cli_test::recorded_pid;
  Pids p{recorded_pid(f, "pid"), workspace_cli_test::recorded_guard(f), recorded_pid(f, "pgid"),
         f.one("grandchild") == "0" ? 0 : recorded_pid(f, "grandchild"), {}};
  const ino_t ns = workspace_cli_test::recorded_ns(f);
  for (const auto& e : f.values("escaper")) p.escapers.push_back(workspace_cli_test::seen_pid(ns, to_pid(e)));
  return p;
}

// Live processes (zombies have no command line) whose command line names
// `text`: the guard and the connector carry the configuration folder. A
// process that ends while it is looked at counts as gone.
int processes_naming(const std::string& text) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(got));
    ::close(fd);
    if (cmdline.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The guard and the connector have ended. Zombies count as ended: the
// reaper of orphans is outside this test's hands.
bool both_gone(const Pids& p) { return !alive(p.guard) && !alive(p.connector); }

// Every process of the record has ended, the escapers included.
bool all_gone(const Pids& p) {
  if (!both_gone(p) || alive(p.grandchild)) return false;
  for (pid_t e : p.escapers) {
    if (alive(e)) return false;
  }
  return true;
}

// The escapers have started and left the connector's group and session as
// they say.
void expect_escaped(const Pids& p) {
  ASSERT_EQ(p.escapers.size(), 2U);
  for (pid_t e : p.escapers) {
    ASSERT_GT(e, 0);
    EXPECT_TRUE(alive(e));
    EXPECT_NE(::getpgid(e), p.group);
  }
  EXPECT_EQ(::getsid(p.escapers[0]), p.escapers[0]) << "the first one leads a session of its own";
  EXPECT_EQ(::getsid(p.escapers[1]), p.guard) << "the second one stays in the guard's session, the connector's";
}

// Ends what a failed test left running; the escapers are nobody's children here.
void kill_escapers(const Pids& p) {
  for (pid_t e : p.escapers) {
    if (alive(e)) ::kill(e, SIGKILL);
  }
}

// Records every state change the page could see, from a thread of its own.
class StatePoller {
 public:
  explicit StatePoller(const WorkspaceCli& cli) : thread_([this, &cli] {
    while (!done_.load()) {
      const ConnectorState s = snapshot(cli).state;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (seen_.empty() || seen_.back() != s) seen_.push_back(s);
      }
      std::this_thread::sleep_for(1ms);
    }
  }) {}
  ~StatePoller() { stop(); }
  std::vector<ConnectorState> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Waits until the last state seen is `s`.
  bool reaches(ConnectorState s) {
    return eventually([&] {
      std::lock_guard<std::mutex> l(mu_);
      return !seen_.empty() && seen_.back() == s;
    }, 60s);
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<ConnectorState> seen_;
  std::thread thread_;
};

TEST(Connector, StatusSequenceFromStartToStop) {
  CliFolder f;
  f.scenario("delay_ms=300\nstdout=" + kConnectedLine + "\\n\nnever_exit=1\nignore_sigterm=1\n");
  WorkspaceCli cli = cli_for(f);
  StatePoller poller(cli);
  ASSERT_TRUE(poller.reaches(ConnectorState::kStopped));

  // A guard held stopped keeps "stopping" visible for the termination's
  // limit, after which the guard and the connector's group are killed; the
  // poller looks every millisecond.
  ConnectorOptions options = short_options();
  options.timing.terminate_limit = 300ms;
  auto started = start(cli, options);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->state, ConnectorState::kStarting);
  EXPECT_TRUE(started->active);
  EXPECT_FALSE(started->connected);
  const Pids pids = recorded(f);
  EXPECT_NE(pids.group, ::getpgrp());
  EXPECT_EQ(pids.group, pids.connector);  // the connector leads a group of its own
  EXPECT_NE(pids.guard, ::getpid());      // under the guard

  ASSERT_TRUE(poller.reaches(ConnectorState::kConnected));
  EXPECT_TRUE(snapshot(cli).connected);

  ASSERT_EQ(signal_one(pids.guard, SIGSTOP), 0);
  auto stopped = connector_stop(*cli.connector);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, ConnectorStatus{});
  ASSERT_TRUE(poller.reaches(ConnectorState::kStopped));
  poller.stop();

  const std::vector<ConnectorState> want = {ConnectorState::kStopped, ConnectorState::kStarting,
                                            ConnectorState::kConnected, ConnectorState::kStopping,
                                            ConnectorState::kStopped};
  EXPECT_EQ(poller.seen(), want);
  EXPECT_TRUE(eventually([&] { return both_gone(pids); }, 10s));
}

TEST(Connector, EachWayTheConnectorEndsHasItsCode) {
  struct Case {
    const char* name;
    std::string scenario;
    const char* code;
    // Only the case of the connect limit shortens it; it counts from the
    // fake's record, written once it has started.
    std::chrono::milliseconds connect = short_options().timing.connect;
  };
  const std::string lf = "\\n";
  const Case cases[] = {
      {"never connects", "never_exit=1\n", kConnectionTimeout, 1s},
      {"exits before connecting", "exit=0\n", kConnectorExited},
      {"connects, then exits", "stdout=" + kConnectedLine + lf + "\nafter_ms=100\n", kConnectorExited},
      {"a failure line, then stays",
       "stdout={\"ok\":false,\"error\":{\"id\":\"workspace_config_unavailable\"}}" + lf + "\nnever_exit=1\n",
       kConfigUnavailable},
      {"a failure line with another id, then stays",
       "stdout={\"ok\":false,\"error\":{\"id\":\"other\"}}" + lf + "\nnever_exit=1\n", kConnectionFailed},
      {"a line that is no event", "stdout=hello" + lf + "\nnever_exit=1\n", kInvalidOutput},
      {"floods standard output with valid lines",
       "stdout=" + kConnectedLine + lf + "\nstdout_repeat=3000\nnever_exit=1\n", kOutputLimit},
      {"standard error past 65,536 bytes", "stderr_size=65537\nnever_exit=1\n", kOutputLimit},
      {"a line of 4,097 bytes", "stdout_file=long.txt\nnever_exit=1\n", kOutputLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliFolder f;
    f.scenario(c.scenario);
    f.file("long.txt", std::string(4096, ' ') + "\n");
    WorkspaceCli cli = cli_for(f);
    ConnectorOptions options = short_options();
    options.timing.connect = c.connect;
    const auto clock = std::make_shared<StartedMarkClock>(
        [record = f.config_dir() / "fake-record.txt"] { return std::filesystem::exists(record); });
    options.timing.clock = StartedMarkClock::of(clock);
    auto started = start(cli, options);
    ASSERT_TRUE(started.ok()) << started.error();
    const Pids pids = recorded(f);
    const ConnectorStatus end = wait_inactive(cli, std::min<std::chrono::milliseconds>(10 * c.connect, 60s));
    EXPECT_EQ(end.state, ConnectorState::kFailed);
    EXPECT_EQ(end.error, std::optional<std::string>(c.code));
    EXPECT_FALSE(end.connected);
    EXPECT_TRUE(eventually([&] { return both_gone(pids); }, 10s));

    // A stop after the end answers the held status at once; a new start
    // succeeds.
    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = connector_stop(*cli.connector, kLongStop);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kLongStop.deadline / 2);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->error, std::optional<std::string>(c.code));
    f.scenario("never_exit=1\n");
    ASSERT_TRUE(start(cli).ok());
    ASSERT_TRUE(connector_stop(*cli.connector).ok());
  }
}

TEST(Connector, AFailureLineJustBeforeTheExitAlwaysNamesTheCause) {
  CliFolder f;
  f.scenario("stdout={\"ok\":false,\"error\":{\"id\":\"workspace_not_linked\"}}\\n\nexit=0\n");
  WorkspaceCli cli = cli_for(f);
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(start(cli).ok());
    EXPECT_EQ(wait_inactive(cli).error, std::optional<std::string>(kNotLinked));
    // The supervisor reports the end of supervision just after the status;
    // the next start waits for that report.
    std::shared_ptr<ConnectorShared> shared;
    {
      auto process = cli.connector->process.lock();
      ASSERT_TRUE(process && (*process)->has_value());
      shared = (**process)->shared;
    }
    ASSERT_TRUE(shared->finished.wait_for(60s));
  }
}

TEST(Connector, StopWithoutStartAndStartTwice) {
  CliFolder f;
  f.scenario("never_exit=1\nignore_sigterm=1\ngrandchild=hold\n");
  WorkspaceCli cli = cli_for(f);

  const auto t0 = std::chrono::steady_clock::now();
  auto idle = connector_stop(*cli.connector, kLongStop);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLongStop.deadline / 2);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, ConnectorStatus{});

  ASSERT_TRUE(start(cli).ok());
  const Pids pids = recorded(f);
  auto again = start(cli);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kConnectorRunning);

  // Stopped during "starting": no error; the grandchild in the group ends too.
  auto stopped = connector_stop(*cli.connector);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, ConnectorStatus{});
  EXPECT_TRUE(eventually([&] { return !alive(pids.connector); }, 10s));
  EXPECT_TRUE(eventually([&] { return !alive(pids.grandchild); }, 10s));
  ASSERT_TRUE(start(cli).ok());
  EXPECT_TRUE(connector_stop(*cli.connector).ok());
}

TEST(Connector, CommandArgvEnvironmentAndDescriptors) {
  CliFolder f;
  f.scenario("[connect]\nnever_exit=1\n[workspace status]\nstdout={}\n");
  for (const char* system_root : {static_cast<const char*>(nullptr), "/windows"}) {
    SCOPED_TRACE(system_root ? system_root : "no SystemRoot");
    if (system_root) {
      ::setenv("SystemRoot", system_root, 1);
    } else {
      ::unsetenv("SystemRoot");
    }
    WorkspaceCli cli = cli_for(f);
    cli.path_env = "";
    (**cli.session_keys->lock())["zeta"] = "key-z";
    (**cli.session_keys->lock())["alpha"] = "key-a";
    // This connector never reports its connection: no time limit may end it
    // while the test looks at it.
    ConnectorOptions options = short_options();
    options.timing.connect = 60s;
    ASSERT_TRUE(start(cli, options).ok());
    const Pids pids = recorded(f);
    std::vector<std::string> want_env;
    if (system_root) want_env.push_back(std::string("SystemRoot=") + system_root);
    want_env.push_back("PATH=");
    want_env.push_back(desktop_key_variable_name("alpha") + "=key-a");
    want_env.push_back(desktop_key_variable_name("zeta") + "=key-z");
    EXPECT_EQ(f.values("env"), want_env);
    EXPECT_EQ(f.values("arg"), (std::vector<std::string>{"morvane", "--config-dir", f.config_dir().string(), "connect"}));
    EXPECT_EQ(f.one("cwd"), f.executable().parent_path().string());
    EXPECT_TRUE(f.values("fd").empty()) << "the connector holds no lifeline or other descriptor";
    EXPECT_EQ(f.one("stdin"), "/dev/null");
    // The guard leads a session of its own, and the connector runs in it:
    // neither has the client's terminal.
    EXPECT_EQ(::getsid(pids.guard), pids.guard);
    EXPECT_EQ(::getsid(pids.connector), pids.guard);

    // A CLI run while the connector runs inherits nothing of it either.
    auto flag = std::make_shared<BusyFlag>(false);
    CliCommand status = workspace_cli_command(*cli.executable, *cli.config_dir);
    status.args = {"--config-dir", cli.config_dir->string(), "workspace", "status"};
    auto run = run_workspace_cli(status, acquire_busy_guard(flag).value(), std::nullopt);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(f.values("fd").empty());
    EXPECT_TRUE(alive(pids.connector));

    ASSERT_TRUE(connector_stop(*cli.connector).ok());
    EXPECT_TRUE(eventually([&] { return !alive(pids.connector); }, 10s));
    ::unlink((f.config_dir() / "fake-record.txt").c_str());
  }
  ::unsetenv("SystemRoot");
  const std::string name = desktop_key_variable_name("alpha");
  EXPECT_EQ(name.substr(0, 20), "MORVANE_DESKTOP_KEY_");
  EXPECT_EQ(name.find_first_of("abcdef", 20), std::string::npos);
}

TEST(Connector, CommandFailures) {
  WorkspaceCli cli;
  EXPECT_EQ(connector_command(cli).error(), kUnavailable);
  cli.executable = "/nonexistent/morvane";
  EXPECT_EQ(connector_command(cli).error(), kConfigUnavailable);
  cli.config_dir = "/nonexistent/config";
  cli.session_keys->lock()->poison();
  EXPECT_EQ(connector_command(cli).error(), kStateUnavailable);
}

TEST(Connector, StartFailuresEndEverythingFirst) {
  CliFolder f;
  f.scenario("never_exit=1\n");

  {
    SCOPED_TRACE("no guard beside the client");
    WorkspaceCli cli = cli_for(f);
    ConnectorOptions o = short_options();
    o.guard_program = f.root() / "morvane-guard";
    EXPECT_EQ(start(cli, o).error(), kIsolationFailed);
    std::filesystem::create_symlink(MORVANE_GUARD_PATH, f.root() / "morvane-guard");
    EXPECT_EQ(start(cli, o).error(), kIsolationFailed) << "a symbolic link is not taken";
    EXPECT_EQ(f.runs(), 0);
  }
  // In both of the guard's forms: its connector's process, which fails its
  // exec, says why before it exits.
  for (const bool walks_tree : {false, true}) {
    SCOPED_TRACE(walks_tree ? "the connector program cannot be started, the tree walked"
                            : "the connector program cannot be started");
    WorkspaceCli cli = cli_for(f);
    cli.executable = f.root() / "client" / "missing";
    ConnectorOptions o = short_options();
    o.guard_walks_tree = walks_tree;
    auto r = start(cli, o);
    if (r.ok()) {
      ADD_FAILURE() << "a connector that could not be started was reported started";
      (void)connector_stop(*cli.connector);
      continue;
    }
    EXPECT_EQ(r.error(), kSpawnFailed);
    EXPECT_EQ(snapshot(cli), ConnectorStatus{});
  }
  struct ThreadCase {
    int failing;  // which thread start fails: 1 stdout, 2 stderr, 3 supervisor
    const char* code;
    ConnectorStatus status_after;
  };
  const ThreadCase thread_cases[] = {
      {1, kOutputFailed, ConnectorStatus{}},
      {2, kOutputFailed, ConnectorStatus{}},
      {3, kSpawnFailed, ConnectorStatus{std::string(kSpawnFailed), ConnectorState::kFailed, false, false}},
  };
  for (const ThreadCase& c : thread_cases) {
    SCOPED_TRACE(c.failing);
    WorkspaceCli cli = cli_for(f);
    ConnectorOptions o = short_options();
    auto calls = std::make_shared<int>(0);
    o.start_thread = [calls, failing = c.failing](std::function<void()> body) {
      if (++*calls == failing) return false;
      return start_detached_thread(std::move(body));
    };
    auto r = start(cli, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.code);
    EXPECT_TRUE(eventually([&] { return processes_naming(f.config_dir().string()) == 0; }, 10s));
    EXPECT_EQ(snapshot(cli), c.status_after);
    ASSERT_TRUE(start(cli).ok()) << "nothing is left running";
    ASSERT_TRUE(connector_stop(*cli.connector).ok());
  }
  {
    SCOPED_TRACE("broken status lock at the start");
    WorkspaceCli cli = cli_for(f);
    cli.connector->status->lock()->poison();
    EXPECT_EQ(start(cli).error(), kStateUnavailable);
    EXPECT_TRUE(eventually([&] { return processes_naming(f.config_dir().string()) == 0; }, 10s));
  }
}

TEST(Connector, ABrokenStatusLockStillStopsTheConnector) {
  CliFolder f;
  f.scenario("never_exit=1\n");
  WorkspaceCli cli = cli_for(f);
  ASSERT_TRUE(start(cli).ok());
  const Pids pids = recorded(f);
  cli.connector->status->lock()->poison();
  auto stopped = connector_stop(*cli.connector);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), kStateUnavailable);
  EXPECT_TRUE(eventually([&] { return both_gone(pids); }, 10s));
}

// However the connector's session ends, nothing it started is left: neither
// a process of its group nor one that left the group or the session, and the
// pipes those held end with them.
TEST(Connector, NothingTheConnectorStartedOutlivesItsEnd) {
  enum class End { kStop, kOwnExit, kGuardAskedToEnd };
  struct Case {
    const char* name;
    std::string scenario;
    End end;
    ConnectorStatus want;
  };
  const std::string running = "escapers=1\ngrandchild=hold\nnever_exit=1\nignore_sigterm=1\n";
  const ConnectorStatus exited{std::string(kConnectorExited), ConnectorState::kFailed, false, false};
  const Case cases[] = {
      {"a stop", running, End::kStop, ConnectorStatus{}},
      {"the connector's own exit", "escapers=1\ngrandchild=hold\nwait_file=go\nexit=0\n", End::kOwnExit, exited},
      {"SIGTERM to the guard", running, End::kGuardAskedToEnd, exited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliFolder f;
    f.scenario(c.scenario);
    WorkspaceCli cli = cli_for(f);
    ASSERT_TRUE(start(cli).ok());
    // The record comes once both escapers have left the group.
    const Pids pids = recorded(f);
    ASSERT_EQ(pids.escapers.size(), 2U);
    ASSERT_GT(pids.escapers[0], 0);
    ASSERT_GT(pids.escapers[1], 0);
    if (c.end == End::kStop) {
      expect_escaped(pids);
      auto stopped = connector_stop(*cli.connector);
      ASSERT_TRUE(stopped.ok()) << stopped.error();
      EXPECT_EQ(*stopped, c.want);
    } else {
      if (c.end == End::kGuardAskedToEnd) {
        expect_escaped(pids);
        ASSERT_EQ(signal_one(pids.guard, SIGTERM), 0);
      }
      // Looked at before it exits: its end takes the escapers along.
      if (c.end == End::kOwnExit) f.file("go", "");
      EXPECT_EQ(wait_inactive(cli), c.want);
    }
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }, 10s));
    kill_escapers(pids);
  }
}

// The client's log names the form of the guard that runs the session: the
// container where the machine lets the guard make one, and the walked tree
// where it was asked for, or where the container was refused (with the
// step and its errno).
TEST(Connector, TheLogNamesTheGuardsForm) {
  CliFolder f;
  f.scenario("never_exit=1\n");
  for (const bool walks_tree : {false, true}) {
    SCOPED_TRACE(walks_tree ? "the tree walked, as asked" : "the container, where it can be made");
    WorkspaceCli cli = cli_for(f);
    ConnectorOptions o = short_options();
    o.guard_walks_tree = walks_tree;
    ::unlink((f.config_dir() / "fake-record.txt").c_str());
    ::testing::internal::CaptureStderr();
    auto started = start(cli, o);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error();
    (void)recorded(f);  // the connector's record, which says where it runs
    const char* want = walks_tree                                        ? "tree asked"
                       : workspace_cli_test::recorded_in_container(f) ? "container"
                                                                        : "tree [a-z]+ [0-9]+";
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("(^|\n)connector started under the guard: ") + want +
                                                  "\n")))
        << log;
    EXPECT_TRUE(connector_stop(*cli.connector).ok());
  }
}

// A guard that cannot act (stopped here): the stop still ends within its
// bound and the guard's and the connector's groups are killed. Where the
// tree is walked, the escapers outlive the killed guard and hold the pipes:
// the output threads are told to end. In a container, the guard's end takes
// its init and with it every process of the session: the stop ends as any.
TEST(Connector, AStopOutlastsAGuardThatCannotAct) {
  struct Form {
    const char* name;
    bool walks_tree;
    ConnectorStatus want;
  };
  const Form forms[] = {
      {"the tree walked", true, {std::string(kOutputFailed), ConnectorState::kFailed}},
      {"a container", false, ConnectorStatus{}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    CliFolder f;
    WorkspaceCli cli = cli_for(f);
    f.scenario("escapers=1\nnever_exit=1\nignore_sigterm=1\n");
    ConnectorOptions options = short_options();
    options.guard_walks_tree = form.walks_tree;
    options.timing.terminate_limit = 300ms;
    // The readers never end on their own here when the escapers live on.
    options.timing.readers = 1s;
    ASSERT_TRUE(start(cli, options).ok());
    const Pids pids = recorded(f);
    EXPECT_EQ(workspace_cli_test::recorded_in_container(f), !form.walks_tree);
    expect_escaped(pids);
    ASSERT_EQ(signal_one(pids.guard, SIGSTOP), 0);

    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = connector_stop(*cli.connector, kLongStop);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kLongStop.deadline / 2);
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(stopped->state, form.want.state);
    EXPECT_EQ(stopped->error, form.want.error);
    EXPECT_TRUE(eventually([&] { return both_gone(pids); }, 10s));
    if (!form.walks_tree) {
      EXPECT_TRUE(eventually([&] { return all_gone(pids); }, 10s));
    }
    kill_escapers(pids);

    f.scenario("never_exit=1\n");
    ASSERT_TRUE(start(cli).ok());
    EXPECT_TRUE(connector_stop(*cli.connector).ok());
  }
}

TEST(Connector, TheExitStopKeepsItsBoundWhileAStopHoldsTheLock) {
  CliFolder f;
  f.scenario("stdout=" + kConnectedLine + "\\n\nnever_exit=1\nignore_sigterm=1\n");
  WorkspaceCli cli = cli_for(f);
  ASSERT_TRUE(start(cli).ok());
  const Pids pids = recorded(f);

  // The holder lets go once the bounded stop has answered, or after ten
  // bounds: a stop that waited for the lock would then succeed.
  constexpr auto kBound = 400ms;
  std::atomic<bool> holding{false}, answered{false};
  std::thread holder([&] {
    auto lock = cli.connector->process.lock();
    holding = true;
    const auto until = std::chrono::steady_clock::now() + 10 * kBound;
    while (!answered.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }, 60s));
  const auto t0 = std::chrono::steady_clock::now();
  auto late = connector_stop_within(*cli.connector, kBound);
  const auto took = std::chrono::steady_clock::now() - t0;
  answered = true;
  holder.join();
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(late.ok() ? "stopped" : late.error(), kStopFailed);
  EXPECT_GE(took, kBound - 10ms);
  EXPECT_LT(took, 10 * kBound);

  auto stopped = connector_stop_within(*cli.connector, 60s);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->state, ConnectorState::kStopped);
  EXPECT_TRUE(eventually([&] { return !alive(pids.connector); }, 10s));
}

// The driver starts a connector through the real code and then waits; this
// test, a subreaper, kills it with SIGKILL and finds nothing of it left.
TEST(Connector, NothingOutlivesAClientKilledWithSIGKILL) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  CliFolder f;
  f.scenario("never_exit=1\nignore_sigterm=1\ngrandchild=hold\nescapers=1\n");
  platform::SpawnOptions o;
  o.program = CONNECTOR_DRIVER_PATH;
  o.argv = {"connector_driver", MORVANE_GUARD_PATH, f.executable().string(), f.config_dir().string()};
  o.output = platform::SpawnOptions::Output::kPipe;
  o.error = platform::SpawnOptions::Output::kInherit;
  auto driver = platform::spawn(o);
  ASSERT_TRUE(driver.ok()) << driver.error();
  platform::UniqueFd out = driver->take_stdout();
  char buf[64] = {0};
  ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
  ASSERT_EQ(std::string(buf), "started\n");
  const Pids pids = recorded(f);
  ASSERT_TRUE(alive(pids.connector));
  ASSERT_TRUE(alive(pids.guard));
  ASSERT_TRUE(alive(pids.grandchild));
  expect_escaped(pids);

  driver->kill_group(SIGKILL);
  driver->wait();
  // Orphans come to this subreaper, so nothing can leave the test's sight.
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }, 10s));
  kill_escapers(pids);
  std::vector<pid_t> reap = {pids.guard, pids.connector, pids.grandchild};
  reap.insert(reap.end(), pids.escapers.begin(), pids.escapers.end());
  for (pid_t p : reap) {
    int st;
    ::waitpid(p, &st, WNOHANG);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Connector, AnExitQueryThatFailsEndsSupervisionWithWaitFailed) {
  CliFolder f;
  f.scenario("exit=0\n");
  WorkspaceCli cli = cli_for(f);
  ConnectorOptions options = short_options();
  options.timing.terminate_limit = 200ms;
  ConnectorStatus end;
  {
    // The guard ends with its connector, and nothing can be asked about it
    // any more.
    workspace_cli_test::KernelReapsChildren reaped;
    auto started = start(cli, options);
    ASSERT_TRUE(started.ok()) << started.error();
    end = wait_inactive(cli, 30s);
  }
  EXPECT_EQ(end.state, ConnectorState::kFailed);
  EXPECT_EQ(end.error, std::optional<std::string>(kWaitFailed)) << "supervision does not carry on";
  EXPECT_FALSE(end.connected);
  auto stopped = connector_stop(*cli.connector);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->error, std::optional<std::string>(kWaitFailed));
}

}  // namespace
}  // namespace workspace_cli
