/*
 * Starts real child processes and checks both what the child sees and what the parent can learn
 * about it. A probe program writes its arguments, environment, descriptors, signals and ids to a
 * record file, which the tests parse and compare with the options they passed to spawn. The order
 * is to build options, spawn, wait for the end and only then read the record, since an earlier
 * read could find it missing or incomplete. Detached starts give no handle to wait on, so their
 * records are polled for instead. Checks that nothing is left to reap need a process without any
 * other child.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::filesystem::path kProbe = MORVANE_TEST_PROC_PROBE;

// What the probe wrote about itself.
struct Record {
  // The lists keep the order of the lines in the file, so a match with ElementsAre checks order as
  // well as content.
  std::vector<std::string> argv, env, fds, blocked, handled;
  std::string cwd;
  // Zero means that the record had no such line, so a comparison with a real process id fails.
  long pid = 0, ppid = 0, pgid = 0, sid = 0;
};

// Parses one "key value" pair a line. A repeated list key appends, a repeated single key
// overwrites, and unknown keys are skipped. An empty optional means only that the file could not
// be opened; a number that does not parse throws from std::stol.
std::optional<Record> read_record(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Record r;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first space separates, so "argv with space" gives the key "argv" and the value
    // "with space". An empty argument, written as "argv ", gives an empty value, and so does a
    // line without a space, whose whole text becomes the key.
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "argv") r.argv.push_back(value);
    else if (key == "env") r.env.push_back(value);
    else if (key == "fd") r.fds.push_back(value);
    else if (key == "blocked") r.blocked.push_back(value);
    else if (key == "handled") r.handled.push_back(value);
    else if (key == "cwd") r.cwd = value;
    else if (key == "pid") r.pid = std::stol(value);
    else if (key == "ppid") r.ppid = std::stol(value);
    else if (key == "pgid") r.pgid = std::stol(value);
    else if (key == "sid") r.sid = std::stol(value);
  }
  return r;
}

// Waits for a file the probe writes later (renamed into place whole).
std::optional<Record> await_record(const std::filesystem::path& path, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit true even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return read_record(path);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Returns once read reports end of file or an error. On a pipe this blocks until every write end
// is closed, so the child has to exit or close its stream first.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Signal 0 delivers nothing and only asks whether the process is there. A zombie still counts, so
// a false answer after a child's end shows that it was reaped as well.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0; }

// A zombie shows "Z" as its state in /proc/<pid>/stat.
bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so the last ")" is
  // the one to look for. In "12 (sh) Z 1" it is at index 6 and the state is two further on, at 8.
  // A process that is gone gives an empty text and the answer false.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class ProcessTest : public ::testing::Test {
 protected:
  // The tests write to pipes whose reader may have gone. Ignoring SIGPIPE turns that into a failed
  // write instead of the end of the test program, and it gives the signal test below an ignored
  // signal that the child must not inherit.
  void SetUp() override { ignore_sigpipe(); }

  // Builds options for a probe run: argv[0] is only a name, argv[1] is where the record goes, and
  // the actions follow in order. Tests that change argv rely on these positions. The environment
  // is left unset, and output and errors are discarded unless a test overrides them.
  SpawnOptions probe(std::vector<std::string> actions = {}) {
    SpawnOptions o;
    o.program = kProbe;
    o.argv = {"probe", (dir_ / "record").string()};
    for (auto& a : actions) o.argv.push_back(std::move(a));
    o.output = SpawnOptions::Output::kNull;
    o.error = SpawnOptions::Output::kNull;
    return o;
  }
  std::filesystem::path record_path() const { return dir_ / "record"; }

  // This has to stay above dir_, because members are initialized in the order of their declaration
  // and dir_ takes its value from the folder.
  fakes::TempFolder folder_{"process_test"};
  const std::filesystem::path dir_ = folder_.path();
};

TEST_F(ProcessTest, ChildGetsExactArgvEnvironmentAndWorkingDirectory) {
  SpawnOptions o = probe({"exit", "0"});
  // The program to run comes from o.program alone, so argv[0] can be any text and must arrive
  // unchanged.
  o.argv[0] = "not the file name";
  o.argv.push_back("with space");
  o.argv.push_back("");
  // A shell would expand or split this text. Its arrival as one unchanged argument shows that none
  // stands between parent and child.
  o.argv.push_back("$HOME;*");
  o.envp = {"A=1", "EMPTY=", "ODD=a=b c"};
  o.cwd = dir_;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  const ExitStatus status = child->wait();
  EXPECT_TRUE(status.success());
  auto r = read_record(record_path());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->argv, ElementsAre("not the file name", record_path().string(), "exit", "0", "with space", "",
                                   "$HOME;*"));
  EXPECT_THAT(r->env, ElementsAre("A=1", "EMPTY=", "ODD=a=b c"));
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // before it is compared with what the child reports.
  EXPECT_EQ(r->cwd, std::filesystem::canonical(dir_).string());
}

// Leaving envp empty must give the child no variables at all, rather than a copy of the parent's
// environment.
TEST_F(ProcessTest, EmptyEnvironmentStaysEmpty) {
  auto child = spawn(probe());
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_TRUE(child->wait().success());
  auto r = read_record(record_path());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->env, IsEmpty());
}

TEST_F(ProcessTest, ExecFailureIsASpawnFailure) {
  const std::filesystem::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  // Without any execute bit the kernel refuses exec even for root, so this case does not depend on
  // who runs the tests.
  ASSERT_EQ(chmod(not_executable.c_str(), 0600), 0);
  const std::filesystem::path folder = dir_;
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> cwd;
    std::string text;
    std::string step;
  };
  // Each row names the program, the working folder, the full error text and the step that failed.
  // The last row uses a program that could run, so only the missing folder can stop it.
  const std::vector<Case> cases = {
      {.program = dir_ / "missing", .cwd = std::nullopt, .text = "exec failed: No such file or directory",
       .step = "exec"},
      {.program = not_executable, .cwd = std::nullopt, .text = "exec failed: Permission denied", .step = "exec"},
      {.program = folder, .cwd = std::nullopt, .text = "exec failed: Permission denied", .step = "exec"},
      // No PATH search: a bare name is a path relative to the working folder.
      {.program = "true", .cwd = std::filesystem::path("/"), .text = "exec failed: No such file or directory",
       .step = "exec"},
      {.program = kProbe, .cwd = dir_ / "no-such-folder", .text = "chdir failed: No such file or directory",
       .step = "chdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    SpawnOptions o = probe();
    o.program = c.program;
    o.cwd = c.cwd;
    SpawnFailure failure;
    auto child = spawn(o, &failure);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), c.text);
    EXPECT_EQ(failure.step, c.step);
    // The detached start must report the same text, although the process in which exec fails is
    // not a direct child of the caller.
    auto detached = spawn_detached(o);
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), c.text);
  }
  // Nothing was left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD says that there is no child of any kind. A child still running would have made waitpid
  // return 0, and a zombie its pid.
  EXPECT_EQ(errno, ECHILD);
  // Had the probe been run in spite of the failed chdir, its record would be here.
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(ProcessTest, NothingAboveStandardStreamsLeaksIntoTheChild) {
  // Descriptors of the parent without close-on-exec, one of them at 3, and a
  // close-on-exec pipe: none of them reaches the child.
  const int plain_a = open("/dev/null", O_RDONLY);
  const int plain_b = open("/dev/null", O_RDONLY);
  ASSERT_GE(plain_a, 3);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec off, so there is
  // also an open descriptor far beyond the low numbers.
  const int high = fcntl(plain_a, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  struct Way {
    SpawnOptions::Input input;
    bool by_listing;  // without close_range, as on older kernels
  };
  for (const Way way : {Way{SpawnOptions::Input::kNull, false}, Way{SpawnOptions::Input::kPipe, false},
                        Way{SpawnOptions::Input::kPipe, true}}) {
    SCOPED_TRACE(way.by_listing ? "listing" : "close_range");
    set_close_by_listing_for_testing(way.by_listing);
    SpawnOptions o = probe();
    o.input = way.input;
    // The pair reads as the parent's descriptor, then the number in the child. The pipe end is
    // close-on-exec in the parent, so it can appear at 7 only because it was asked for.
    o.inherit = {{pipe->first.get(), 7}};
    o.output = SpawnOptions::Output::kPipe;
    o.error = SpawnOptions::Output::kPipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(child->wait().code, 0);
    set_close_by_listing_for_testing(false);
    auto r = read_record(record_path());
    ASSERT_TRUE(r);
    // These are the three standard streams and the one requested number. A leak of plain_a,
    // plain_b or the copy at 200 or above would add an entry.
    EXPECT_THAT(r->fds, ElementsAre("0", "1", "2", "7"));
  }
  close(plain_a);
  close(plain_b);
  close(high);
}

TEST_F(ProcessTest, ConcurrentSpawnsShareNoDescriptors) {
  // Threads start children at once, each with its own pipes and a lifeline
  // at 3: no child sees another's descriptors.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto lifeline = make_pipe();
        if (!lifeline.ok()) {
          // Failures are counted here and checked after the join, since a fatal assertion would
          // return only from this lambda and not from the test.
          ++failures;
          continue;
        }
        SpawnOptions o = probe();
        // Each of the 48 children gets a file of its own, such as "record-2-5" for thread 2 and
        // round 5, so that none overwrites another's record.
        o.argv[1] = (dir_ / ("record-" + std::to_string(t) + "-" + std::to_string(i))).string();
        o.input = SpawnOptions::Input::kPipe;
        o.output = SpawnOptions::Output::kPipe;
        // The lifeline lands at 3 in every child, so a descriptor caught from another thread's
        // spawn would show up as an additional number.
        o.inherit = {{lifeline->first.get(), 3}};
        auto child = spawn(o);
        if (!child.ok() || !child->wait().success()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto r = read_record(dir_ / ("record-" + std::to_string(t) + "-" + std::to_string(i)));
      ASSERT_TRUE(r);
      EXPECT_THAT(r->fds, ElementsAre("0", "1", "2", "3"));
    }
  }
}

TEST_F(ProcessTest, InheritPlacesADescriptorAtItsNumber) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  // The parent's descriptor sits where a standard stream of the child would
  // be set up, and the child's number is one the parent also uses.
  SpawnOptions o = probe();
  o.inherit = {{pipe->second.get(), 3}};
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_TRUE(child->wait().success());
  auto r = read_record(record_path());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->fds, ElementsAre("0", "1", "2", "3"));
  // The parent's copy stays close-on-exec.
  EXPECT_EQ(fcntl(pipe->second.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(ProcessTest, ChildHasDefaultSignalsEmptyMaskAndItsOwnGroup) {
  // The parent ignores one signal and blocks another.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  // A blocked mask and ignored signals both pass through fork and exec, so the child starts clean
  // only if spawn resets them.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto child = spawn(probe());
  // Mask and action are put back before the first assertion, because a failing ASSERT returns at
  // once and would leave the changes to the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->wait().success());
  auto r = read_record(record_path());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->blocked, IsEmpty());
  EXPECT_THAT(r->handled, IsEmpty());  // SIGPIPE too, ignored by the parent
  EXPECT_EQ(r->pid, pid);
  EXPECT_EQ(r->pgid, pid);
  // Only the group is new: the child stays in the session of the parent.
  EXPECT_EQ(r->sid, getsid(0));
  EXPECT_EQ(r->ppid, getpid());
}

// A child that leads a session of its own leads its group too, so that the
// group's kill still reaches what it starts.
TEST_F(ProcessTest, ChildCanLeadASessionOfItsOwn) {
  SpawnOptions o = probe();
  o.new_session = true;
  // With the group option off, the new group can come only from the new session, whose leader
  // always leads a group with the same id.
  o.new_group = false;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->wait().success());
  auto r = read_record(record_path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, pid);
  EXPECT_EQ(r->sid, pid);
  EXPECT_EQ(r->pgid, pid);
}

TEST_F(ProcessTest, PipesCarryTheStandardStreams) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // The shell tags what it read with "out:" and sends a different text to the error stream, so
  // swapped streams would be noticed. Status 7 tells the shell's own exit from a plain success or
  // failure.
  o.argv = {"sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 7"};
  o.input = SpawnOptions::Input::kPipe;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  ASSERT_TRUE(in && out && err);
  ASSERT_EQ(write(in.get(), "hello\n", 6), 6);
  in.reset();
  // Reading one stream to its end before the other works because the error text is only four
  // bytes. A child that filled the error pipe would block with its output still open, and this
  // read would never end.
  EXPECT_EQ(read_all(out.get()), "out:hello\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
  const ExitStatus status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 7);
  EXPECT_FALSE(status.success());
}

TEST_F(ProcessTest, ExitStatusNeitherWaitsNorReaps) {
  auto child = spawn(probe({"sleep", "200", "exit", "3"}));
  ASSERT_TRUE(child.ok()) << child.error();
  // The answer has two layers: an error if the query failed, and otherwise an optional that is
  // empty while the child runs.
  auto running = child->poll_exit();  // still running: answers at once
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->wait_for(10s));
  // The status must still be available after wait_for has already handed it out.
  auto first = child->poll_exit();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->code, 3);

  auto second_child = spawn(probe({"exit", "4"}));
  ASSERT_TRUE(second_child.ok());
  // A pidfd becomes readable when its process ends, and polling it does not reap. This makes sure
  // that the child has ended before the queries below.
  pollfd p{second_child->pidfd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  auto a = second_child->poll_exit();
  auto b = second_child->poll_exit();
  ASSERT_TRUE(a.ok() && b.ok() && a->has_value() && b->has_value());
  EXPECT_EQ((*a)->code, 4);
  EXPECT_EQ((*b)->code, 4);
  // Not reaped by the queries: the zombie is still there.
  EXPECT_TRUE(is_zombie(second_child->pid()));
  EXPECT_EQ(second_child->wait().code, 4);
  EXPECT_FALSE(process_exists(second_child->pid()));
}

TEST_F(ProcessTest, AnExitQueryTheKernelRefusesIsAnError) {
  // Reaped behind the owner's back: the kernel knows no such child any more.
  auto child = spawn(probe({"exit", "5"}));
  ASSERT_TRUE(child.ok()) << child.error();
  int status = 0;
  // This takes the status directly from the kernel, so the Child object does not learn that its
  // process is gone.
  ASSERT_EQ(waitpid(child->pid(), &status, 0), child->pid());
  auto refused = child->poll_exit();
  ASSERT_FALSE(refused.ok()) << "a refused query is not \"still running\"";
  EXPECT_THAT(refused.error(), StartsWith("waitid failed: "));
  EXPECT_FALSE(child->wait_for(10s)) << "no end to report";
  // Reaping it answers (ECHILD is not waited for), and afterwards the query
  // answers the kept status.
  (void)child->wait();
  auto after = child->poll_exit();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->has_value());
}

TEST_F(ProcessTest, WaitForTimesOutOnARunningChild) {
  auto child = spawn(probe({"sleep", "10000"}));
  ASSERT_TRUE(child.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait_for(100ms));
  // Guards against a wait that gives up early, which the empty answer alone would not show.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(child->kill_group(SIGTERM));
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  // A death by signal is not an exit: exited is false and the signal field holds the number.
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST_F(ProcessTest, GroupKillReachesAGrandchild) {
  const auto pid_file = dir_ / "grandchild";
  auto child = spawn(probe({"grandchild", pid_file.string(), "sleep", "60000"}));
  ASSERT_TRUE(child.ok());
  pid_t grandchild = 0;
  // Tries for about ten seconds, 2000 rounds of 5 ms. A file that is missing or still empty fails
  // to parse, which leaves the pid at 0 and leads to another round.
  for (int i = 0; i < 2000 && grandchild == 0; ++i) {
    std::ifstream in(pid_file);
    long value = 0;
    if (in >> value) grandchild = static_cast<pid_t>(value);
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(process_exists(grandchild));
  EXPECT_TRUE(child->kill_group(SIGKILL));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // The grandchild, reparented, is reaped by its new parent soon after.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    // A zombie counts as dead here, since the kill has worked and the reaping is up to another
    // process.
    gone = !process_exists(grandchild) || is_zombie(grandchild);
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, DestructorKillsAndReapsAnUnreapedChild) {
  pid_t pid = 0;
  {
    auto child = spawn(probe({"sleep", "60000"}));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));  // neither running nor a zombie
  {
    // This child ends by itself, so there is nothing left to kill, but the destructor still has to
    // remove the zombie.
    auto child = spawn(probe({"exit", "0"}));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    pollfd p{child->pidfd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    ASSERT_TRUE(is_zombie(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(ProcessTest, MovedChildIsOwnedOnce) {
  auto child = spawn(probe({"exit", "5"}));
  ASSERT_TRUE(child.ok());
  Child moved = std::move(child).value();
  Child other;
  other = std::move(moved);
  // The moved-from object gives up its pid, so its destructor must not kill or reap the process
  // that other now owns.
  EXPECT_EQ(moved.pid(), -1);
  EXPECT_EQ(other.wait().code, 5);
  EXPECT_EQ(other.wait().code, 5);  // the first answer again; no second waitpid
}

TEST_F(ProcessTest, DetachedStartSurvivesItsParent) {
  const auto late = dir_ / "late";
  // A separate process starts the detached probe and ends at once; the probe
  // records itself later, after its starter has gone.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The probe writes its usual record, sleeps 300 ms and then records itself again in the second
    // file, which gives the starter time to end and be reaped.
    SpawnOptions o = probe({"sleep", "300", "record", late.string()});
    o.envp = {"DETACHED=1"};
    o.cwd = "/";
    // _exit leaves without running destructors or exit handlers, so this copy of the test process
    // does not clean up the folder or the test framework's state, which belong to the parent. The
    // exit code is the only result it passes back.
    _exit(spawn_detached(o).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(process_exists(starter));
  auto r = await_record(late);
  ASSERT_TRUE(r);
  EXPECT_NE(r->ppid, starter);
  // A session of its own, started by the intermediate child, so that the
  // program is not a session leader and cannot take a terminal.
  EXPECT_NE(r->sid, getsid(0));
  // The program sits in the new session without being its leader. The next check places it in the
  // group of that leader.
  EXPECT_NE(r->sid, r->pid);
  EXPECT_EQ(r->pgid, r->sid);
  EXPECT_EQ(r->cwd, "/");
  EXPECT_THAT(r->env, ElementsAre("DETACHED=1"));
  EXPECT_THAT(r->fds, ElementsAre("0", "1", "2"));
  EXPECT_THAT(r->blocked, IsEmpty());
}

TEST_F(ProcessTest, DetachedStartLeavesNothingToReap) {
  SpawnOptions o = probe();
  ASSERT_TRUE(spawn_detached(o).ok());
  // Whatever process spawn_detached used in between must already be reaped when it returns.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Besides proving that the probe ran, this wait keeps the temporary folder in place until the
  // record is written.
  EXPECT_TRUE(await_record(record_path()));
}

TEST(ProcessOptionsTest, RefusesMissingArgvAndBadInherit) {
  SpawnOptions o;
  o.program = kProbe;
  EXPECT_THAT(spawn(o).error(), StartsWith("argv failed"));
  o.argv = {"probe"};
  // This asks for the parent's descriptor 0 at the child's 1, a number that belongs to a standard
  // stream and is therefore refused.
  o.inherit = {{0, 1}};
  EXPECT_THAT(spawn(o).error(), StartsWith("inherit failed"));
}

TEST(IgnoreSigpipeTest, AWriteToAClosedPipeFailsInstead) {
  ignore_sigpipe();
  // The second call checks that repeating it does no harm.
  ignore_sigpipe();
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(fcntl(pipe->first.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(pipe->second.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // With its only read end closed, the pipe has no reader left, so the write fails with EPIPE
  // instead of being buffered.
  pipe->first.reset();
  errno = 0;
  EXPECT_EQ(write(pipe->second.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace platform
