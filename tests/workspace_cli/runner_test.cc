/*
 * Runs the CLI runner against a fake program in a temporary folder and checks its limits, exit
 * handling, time-outs and busy flag. The fake takes its behaviour from a scenario written
 * beforehand and leaves a record that the tests read back, so the scenario has to be in place
 * before the run. Most tests go through one helper, which takes a busy guard, hands it to the run
 * and keeps the flag to watch afterwards. Since a run's threads may outlast its answer, the flag
 * is mostly polled rather than read once. The last tests drive the pipe functions directly,
 * without a whole run.
 */
#include "workspace_cli/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "workspace_cli/cli_fixture.h"

namespace workspace_cli {
namespace {

using namespace std::chrono_literals;
using workspace_cli_test::alive;
using workspace_cli_test::CliFolder;
using workspace_cli_test::eventually;
using workspace_cli_test::StartedMarkClock;

// Used by the tests that expect a time-out. They take ten deadlines, 4 s, as the upper bound,
// which leaves a slow machine room while still telling a kept limit from an ignored one.
const RunTiming kShort = [] {
  RunTiming t;
  t.deadline = 400ms;
  t.poll = 10ms;
  t.settle = 100ms;
  return t;
}();

struct RunOutcome {
  base::Result<CliRunOutput> result;
  // Kept beyond the run so that a test can see when the last share of the guard is let go, which
  // may be after the answer.
  std::shared_ptr<BusyFlag> flag;
  std::chrono::milliseconds took{0};
  std::chrono::steady_clock::time_point ended;
};

// kShort with a deadline that counts from the fake's record, written once
// it has started (each test's folder sees one run).
RunTiming short_from_start(const CliFolder& f, std::shared_ptr<StartedMarkClock>& clock) {
  // The caller gets the same clock object that goes into the timing, so it can ask after the run
  // when the start was seen. Counting from the record keeps a slow process start from using up the
  // 400 ms.
  clock = std::make_shared<StartedMarkClock>(
      [record = f.config_dir() / "fake-record.txt"] { return std::filesystem::exists(record); });
  RunTiming timing = kShort;
  timing.clock = StartedMarkClock::of(clock);
  return timing;
}

// From the fake's start to the run's answer.
std::chrono::milliseconds after_start(const RunOutcome& r, const StartedMarkClock& clock) {
  // Without a start seen the result is the largest duration. That fails an upper bound but passes
  // a lower one, so the callers assert `seen()` before they compare.
  const auto seen = clock.seen();
  return seen ? std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - *seen) : std::chrono::milliseconds::max();
}

// Each call makes its own flag, so runs in parallel threads don't refuse each other as busy. A
// test that passes no timing gets the default limits.
RunOutcome run_status(const CliFolder& f, std::optional<std::string> input = std::nullopt, const RunTiming& timing = {}) {
  RunOutcome r;
  r.flag = std::make_shared<BusyFlag>(false);
  auto guard = acquire_busy_guard(r.flag);
  // An ASSERT can't be used here: it returns without a value, which doesn't compile in a function
  // that returns one.
  EXPECT_TRUE(guard.ok());
  CliCommand command = workspace_cli_command(f.executable(), f.config_dir(), std::nullopt);
  command.args.push_back("workspace");
  command.args.push_back("status");
  const auto start = std::chrono::steady_clock::now();
  // The guard is moved into the run, so this function keeps no share that would hold the flag set
  // after it returns.
  r.result = run_workspace_cli(command, std::move(guard).value(), std::move(input), timing);
  r.ended = std::chrono::steady_clock::now();
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - start);
  return r;
}

TEST(RunWorkspaceCli, OutputAndInputLimits) {
  struct Case {
    const char* name;
    std::string scenario;
    std::optional<std::string> input;
    const char* want_error;  // nullptr: success
    std::size_t want_stdout = 0;
  };
  // Each limit is tested at its last accepted size and one byte above it. The expected 11 is the
  // length of {"ok":true}, and the 2 that of "ok".
  const Case cases[] = {
      {"65,536 bytes of output", "stdout_size=65536\n", std::nullopt, nullptr, 65536},
      {"65,537 bytes of output", "stdout_size=65537\n", std::nullopt, kOutputLimit},
      {"8,192 bytes on standard error with a valid answer", "stdout={\"ok\":true}\nstderr_size=8192\n",
       std::nullopt, nullptr, 11},
      {"8,193 bytes on standard error with a valid answer", "stdout={\"ok\":true}\nstderr_size=8193\n",
       std::nullopt, kOutputLimit},
      // Ended at once by the error, not by the deadline.
      {"8,193 bytes on standard error from a child that lives on",
       "stdout={\"ok\":true}\nstderr_size=8193\nafter_ms=60000\n", std::nullopt, kOutputLimit},
      {"65,536 bytes of input", "stdout=ok\n", std::string(65536, 'i'), nullptr, 2},
      {"65,537 bytes of input", "stdout=ok\n", std::string(65537, 'i'), kInputLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliFolder f;
    f.scenario(c.scenario);
    RunOutcome r = run_status(f, c.input);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(r.result.ok()) << r.result.error();
      EXPECT_TRUE(r.result->exit_ok);
      EXPECT_EQ(r.result->stdout_bytes.size(), c.want_stdout);
      // The accepted input is compared in full, so a cut or reordered write of the 65,536 bytes
      // would show and not just a wrong count.
      if (c.input) {
        EXPECT_EQ(f.stdin_bytes(), *c.input);
      }
    } else {
      ASSERT_FALSE(r.result.ok());
      EXPECT_EQ(r.result.error(), c.want_error);
    }
    // The string_view makes this a comparison of text, not of pointers. Input that is too long has
    // to be refused before the spawn, hence no recorded run.
    if (c.want_error != nullptr && std::string_view(c.want_error) == kInputLimit) {
      EXPECT_EQ(f.runs(), 0) << "the program was started";
    }
    // Polled because the pipe threads hold shares of the guard and may end shortly after the
    // answer is returned.
    EXPECT_TRUE(eventually([&] { return !r.flag->load(); }, 5s)) << "busy flag still set";
  }
}

TEST(RunWorkspaceCli, EmptyInputIsAPipeAndNoInputTheNullDevice) {
  CliFolder f;
  f.scenario("stdout=ok\n");
  // An empty string is still an input: the optional has a value, so the child gets a pipe that
  // ends at once. Only nullopt selects the null device.
  RunOutcome with_empty = run_status(f, std::string());
  ASSERT_TRUE(with_empty.result.ok()) << with_empty.result.error();
  // rfind with position 0 can match only at the very start, so this is a prefix test; what follows
  // "pipe:" differs from run to run.
  EXPECT_EQ(f.one("stdin").rfind("pipe:", 0), 0u) << f.one("stdin");
  EXPECT_EQ(f.one("stdin_bytes"), "0");

  RunOutcome without = run_status(f);
  ASSERT_TRUE(without.result.ok()) << without.result.error();
  EXPECT_EQ(f.one("stdin"), "/dev/null");
}

// A non-zero exit is no failure; pipes that end well before the exit make
// the answer wait for the exit and its code.
TEST(RunWorkspaceCli, TheAnswerCarriesTheExitOutcomeAndTheOutput) {
  struct Case {
    const char* name;
    const char* scenario;
    bool exit_ok;
    const char* stdout_bytes;
    std::chrono::milliseconds at_least;
  };
  // The second child closes its output at once and lives 300 ms longer. A run that answered at the
  // end of the pipes would return too early and without a known exit code.
  const Case cases[] = {
      {"exit code 3", "stdout={\"ok\":false}\nexit=3\n", false, "{\"ok\":false}", 0ms},
      {"output closed 300 ms before the exit", "stdout={\"ok\":true}\nclose_output=1\nafter_ms=300\n", true,
       "{\"ok\":true}", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliFolder f;
    f.scenario(c.scenario);
    RunOutcome r = run_status(f);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.result->exit_ok, c.exit_ok);
    EXPECT_EQ(r.result->stdout_bytes, c.stdout_bytes);
    EXPECT_GE(r.took, c.at_least) << "answered before the child's end";
  }
}

TEST(RunWorkspaceCli, ExactArgvWorkingFolderAndEnvironment) {
  CliFolder f;
  f.scenario("stdout=ok\n");
  // Set in the test's own process, so a child that inherited the environment would list it and
  // fail the check for an empty one.
  ASSERT_EQ(::setenv("MORVANE_TEST_LEAK", "1", 1), 0);
  RunOutcome r = run_status(f);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(f.values("arg"), (std::vector<std::string>{f.executable().string(), "--config-dir",
                                                        f.config_dir().string(), "workspace", "status"}));
  EXPECT_EQ(f.one("cwd"), f.executable().parent_path().string());
  EXPECT_TRUE(f.values("env").empty()) << "the environment is not empty";
  EXPECT_EQ(f.one("pgid"), f.one("pid")) << "the child leads its own group";

  // The path passed has a single backslash and the expected record line has two, as the record
  // writes a backslash doubled.
  CliCommand with_root = workspace_cli_command(f.executable(), f.config_dir(), std::string("C:\\Windows"));
  with_root.args = {"--config-dir", f.config_dir().string(), "workspace", "status"};
  // A null guard is accepted: this run is tied to no busy flag.
  ASSERT_TRUE(run_workspace_cli(with_root, nullptr, std::nullopt).ok());
  EXPECT_EQ(f.values("env"), std::vector<std::string>{"SystemRoot=C:\\\\Windows"});
  ::unsetenv("MORVANE_TEST_LEAK");
}

TEST(WorkspaceCliCommand, TakesSystemRootFromTheClientOnly) {
  ::unsetenv("SystemRoot");
  // The variable is unset first, so the empty list doesn't depend on the environment the tests are
  // started in.
  CliCommand none = workspace_cli_command("/opt/m/morvane", "/cfg");
  EXPECT_TRUE(none.env.empty());
  EXPECT_EQ(none.program, "/opt/m/morvane");
  EXPECT_EQ(none.args, (std::vector<std::string>{"--config-dir", "/cfg"}));
  EXPECT_EQ(none.cwd, std::filesystem::path("/opt/m"));
  EXPECT_FALSE(none.stdin_piped);
  ASSERT_EQ(::setenv("SystemRoot", "/sys root", 1), 0);
  EXPECT_EQ(workspace_cli_command("/opt/m/morvane", "/cfg").env, std::vector<std::string>{"SystemRoot=/sys root"});
  ::unsetenv("SystemRoot");
  // A bare program name has no parent path, so the working folder stays unset instead of becoming
  // an empty path.
  EXPECT_FALSE(workspace_cli_command("morvane", "/cfg").cwd.has_value());
}

TEST(RunWorkspaceCli, NoDescriptorAboveTwoReachesAnyConcurrentChild) {
  CliFolder folders[4];
  // The 50 ms make the children's lives overlap. A pipe end opened for one run could then be
  // inherited by a child that another thread spawns at that moment.
  for (auto& f : folders) f.scenario("stdin=read\nstdout=ok\nafter_ms=50\n");
  std::vector<std::thread> threads;
  // A vector<bool> packs its elements into shared bytes, so the threads' writes to different
  // elements would be a data race.
  std::vector<char> ok(4, 0);  // one byte per thread
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      RunOutcome r = run_status(folders[i], std::string(1000, 'x'));
      ok[i] = r.result.ok();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ok[i]);
    EXPECT_TRUE(folders[i].values("fd").empty()) << "descriptor " << folders[i].one("fd") << " was inherited";
    EXPECT_EQ(folders[i].one("stdin_bytes"), "1000");
  }
}

TEST(RunWorkspaceCli, ProgramRemovedAfterStartUpIsASpawnFailure) {
  CliFolder f;
  std::filesystem::remove(f.executable());
  RunOutcome r = run_status(f);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), kSpawnFailed);
  // Read once, without polling: a failed spawn has to give the flag back before it answers.
  EXPECT_FALSE(r.flag->load());
}

// The fake outlives ten deadlines and then exits with its answer: a run
// that did not keep the limit answers that instead of the time-out.
TEST(RunWorkspaceCli, NeverExitingProgramTimesOutAndIsKilled) {
  CliFolder f;
  // Ten deadlines are 4,000 ms. SIGTERM is ignored, so a run that sent only that signal would
  // leave the child alive.
  f.scenario("stdout=ok\nafter_ms=" + std::to_string((10 * kShort.deadline).count()) + "\nignore_sigterm=1\n");
  std::shared_ptr<StartedMarkClock> clock;
  RunOutcome r = run_status(f, std::nullopt, short_from_start(f, clock));
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), kTimeout);
  ASSERT_TRUE(clock->seen().has_value()) << "the fake never started";
  EXPECT_GE(after_start(r, *clock), kShort.deadline);
  EXPECT_LT(after_start(r, *clock), 10 * kShort.deadline);
  // Checked without polling, so the child has to be gone by the time the time-out is returned.
  const pid_t pid = std::stoi(f.one("pid"));
  EXPECT_FALSE(alive(pid)) << "the child was not ended and reaped";
  EXPECT_TRUE(eventually([&] { return !r.flag->load(); }, 5s));
}

TEST(RunWorkspaceCli, GrandchildHoldingThePipesNeitherHoldsTheRunNorTheFlag) {
  struct Case {
    const char* name;
    const char* mode;
    bool grandchild_survives;
  };
  // The grandchild keeps the pipes' write ends open for 20 s, so no end of file comes and the run
  // times out although a valid answer was written. A kill sent to the group reaches only the first
  // one.
  const Case cases[] = {{"in the group", "hold", false}, {"in a session of its own", "setsid", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliFolder f;
    f.scenario(std::string("stdout={\"ok\":true}\ngrandchild=") + c.mode + "\ngrandchild_ms=20000\n");
    std::shared_ptr<StartedMarkClock> clock;
    RunOutcome r = run_status(f, std::nullopt, short_from_start(f, clock));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), kTimeout);
    ASSERT_TRUE(clock->seen().has_value()) << "the fake never started";
    EXPECT_LT(after_start(r, *clock), 10 * kShort.deadline);
    // Well before the grandchild's own end.
    EXPECT_TRUE(eventually([&] { return !r.flag->load(); }, 5s)) << "busy flag held after the answer";
    const pid_t grandchild = std::stoi(f.one("grandchild"));
    ASSERT_GT(grandchild, 0);
    if (c.grandchild_survives) {
      EXPECT_TRUE(alive(grandchild)) << "a session of its own escapes the group's kill";
    } else {
      EXPECT_TRUE(eventually([&] { return !alive(grandchild); }, 10s)) << "the group's kill missed the grandchild";
    }
    // The survivor would otherwise live on after the test for the rest of its 20 s.
    if (alive(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// A gate that one pipe thread waits at, from the hook, until the test
// opens it. Shared with the thread, which may outlive a failed test; it
// waits at most a minute.
struct PipeGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void wait_here() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    // The predicate covers a release that came before this wait: `open` is already true and the
    // thread goes straight on.
    changed.wait_for(lock, 60s, [&] { return open; });
  }
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the change can't fall between a waiter's check of `open` and its
    // sleep, where the notification would be lost.
    open = true;
    changed.notify_all();
  }
};

// Each pipe thread in turn is held after its report, past the run's answer:
// the busy flag stays set until that thread has ended.
TEST(RunWorkspaceCli, APipeThreadHeldPastTheAnswerKeepsTheBusyFlagUntilItEnds) {
  struct Case {
    const char* name;
    PipeStream held;
    std::optional<std::string> input;
  };
  const Case cases[] = {{"standard output", PipeStream::kStdout, std::nullopt},
                        {"standard error", PipeStream::kStderr, std::nullopt},
                        {"standard input", PipeStream::kStdin, std::string("input")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliFolder f;
    f.scenario("stdout={\"ok\":true}\n");
    auto gate = std::make_shared<PipeGate>();
    RunTiming timing;
    // The hook is called for each stream but waits only for the held one. It owns a share of the
    // gate, so a late thread never touches a destroyed mutex.
    timing.pipe_thread_reported = [gate, held = c.held](PipeStream stream) {
      if (stream == held) gate->wait_here();
    };
    RunOutcome r = run_status(f, c.input, timing);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.result->stdout_bytes, "{\"ok\":true}");
    // The answer needs every report, so the held thread is at the gate or
    // about to be; it has not let go of its share.
    EXPECT_TRUE(gate->wait_entered(10s)) << "the held thread never reached the hook";
    // This passes by watching the flag stay set for the whole second, so each case takes at least
    // that long.
    EXPECT_FALSE(eventually([&] { return !r.flag->load(); }, 1s)) << "busy flag cleared while a pipe thread runs";
    gate->release();
    EXPECT_TRUE(eventually([&] { return !r.flag->load(); }, 10s)) << "busy flag held after every thread ended";
  }
}

TEST(WritePipeInput, ChildThatEndedWithoutReadingFailsTheWriteAndTheClientLives) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it lets the write fail with an error the function can report.
  platform::ignore_sigpipe();
  CliFolder f;
  f.scenario("stdin=close\n");
  platform::SpawnOptions o;
  o.program = f.executable();
  o.argv = {f.executable().string(), "--config-dir", f.config_dir().string(), "workspace", "status"};
  o.input = platform::SpawnOptions::Input::kPipe;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  platform::UniqueFd in = child->take_stdin();
  // Waiting first makes the outcome certain: the child and its read end are gone before the first
  // byte is written.
  ASSERT_TRUE(child->wait().success());
  auto written = write_pipe_input(std::move(in), std::string(65536, 'x'));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kInputFailed);
}

TEST(PipeThreads, CancelEndsAReadAndAWriteThatWouldWaitForEver) {
  platform::ignore_sigpipe();
  // An eventfd stays readable until its counter is read. One signal therefore serves both calls
  // below, the second of which starts after the first was cancelled.
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  auto read_pipe = platform::make_pipe();
  auto write_pipe = platform::make_pipe();
  ASSERT_TRUE(read_pipe.ok() && write_pipe.ok());
  platform::UniqueFd held_writer = std::move(read_pipe->second);  // never closed: no end of file
  platform::UniqueFd held_reader = std::move(write_pipe->first);  // never read: the write fills the pipe
  std::thread signaller([cancel] {
    std::this_thread::sleep_for(50ms);
    const uint64_t one = 1;
    (void)!::write(cancel, &one, sizeof one);
  });
  const auto start = std::chrono::steady_clock::now();
  auto read = read_pipe_limited(std::move(read_pipe->first), 100, cancel);
  // One mebibyte is far more than a Linux pipe holds by default (64 KiB), so the write blocks part
  // way with nobody reading.
  auto written = write_pipe_input(std::move(write_pipe->second), std::string(1 << 20, 'x'), cancel);
  signaller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kOutputFailed);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kInputFailed);
  ::close(cancel);
}

TEST(ReadPipeLimited, LimitAndEndOfFile) {
  // The sizes stand for an immediate end of file, exactly the limit, one byte over it, and one
  // byte over a limit of 69,999 that takes more than one filling of the pipe.
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{101}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    auto pipe = platform::make_pipe();
    ASSERT_TRUE(pipe.ok());
    // The write needs a thread of its own: 70,000 bytes don't fit into the pipe, so a writer on
    // this thread would block before the reader starts. The lambda is mutable so that it can move
    // the descriptor out.
    std::thread writer([fd = std::move(pipe->second), size]() mutable {
      (void)write_pipe_input(std::move(fd), std::string(size, 'b'));
    });
    auto read = read_pipe_limited(std::move(pipe->first), size == 70000 ? 69999 : 100);
    writer.join();
    if (size <= 100) {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->size(), size);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), kOutputLimit);
    }
  }
}

TEST(RunWorkspaceCli, AnExitQueryThatFailsEndsTheRunWithWaitFailed) {
  CliFolder f;
  f.scenario("stdout={\"ok\":true}\n");
  RunOutcome r;
  {
    // The block limits this object's life to the run, so the checks below come after its
    // destructor.
    workspace_cli_test::KernelReapsChildren reaped;
    r = run_status(f);
  }
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), kWaitFailed) << "not a time-out";
  // The program did start, which sets this failure apart from a failed spawn.
  EXPECT_EQ(f.runs(), 1);
  EXPECT_TRUE(eventually([&] { return !r.flag->load(); }, 10s));
}

}  // namespace
}  // namespace workspace_cli
