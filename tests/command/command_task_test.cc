/*
 * Drives commands from hand-over to answer and checks that each call gets the one answer meant for
 * it. A test wraps a body in a run and passes it on with a resolver; the body returns a future
 * that is ready, does blocking work or waits on a shared result, and the outcome reaches the
 * resolver's responder, which records it by call id. Tests then wait on the number of recorded
 * answers before they inspect them. Gates hold bodies back where a test needs a certain order, so
 * most checks do not hang on timing.
 */
#include "command/command_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"

namespace app {
namespace {

using namespace command;

using namespace std::chrono_literals;
using platform::InvokeAnswer;
using Kind = platform::InvokeAnswer::Kind;

// Collects the answers of many calls through the responders it installs.
class Answers {
 public:
  // Makes a slot whose responder records into this object, and keeps a second reference to the
  // slot so that all_slots_used() can look at it later. The responder holds a bare this pointer,
  // so the object has to outlive the calls it gave resolvers to.
  platform::InvokeResolver resolver(std::string command, uint32_t id) {
    auto slot = std::make_shared<platform::AnswerSlot>();
    slot->responder = [this, id](InvokeAnswer a) { add(id, std::move(a)); };
    {
      // The stress test asks for resolvers from several threads at once, so the map is changed
      // under the lock.
      std::lock_guard<std::mutex> l(mu_);
      slots_[id] = slot;
    }
    return platform::InvokeResolver{nullptr, std::move(slot), std::move(command), id, id + 1};
  }
  // Waits until at least n answers have come in over all calls, and returns false when the limit
  // runs out. Duplicates count as well, so tests follow it with a check of the answers per id.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return total_ >= n; });
  }
  // Returns a copy made under the lock, so a test can go through it while further answers may
  // still be coming in.
  std::map<uint32_t, std::vector<InvokeAnswer>> by_id() {
    std::lock_guard<std::mutex> l(mu_);
    return by_id_;
  }
  std::vector<uint32_t> order() {
    std::lock_guard<std::mutex> l(mu_);
    return order_;
  }
  std::size_t total() {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }
  // True when every slot handed out has given up its responder.
  bool all_slots_used() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, slot] : slots_) {
      // The responder belongs to the slot and is guarded by the slot's own mutex; mu_ protects
      // only the map being walked.
      std::lock_guard<std::mutex> s(slot->mu);
      if (slot->responder) return false;
    }
    return true;
  }

 private:
  // Runs on whichever thread delivers the answer. A second answer to the same id is appended
  // beside the first instead of replacing it, which is how the tests can see a call answered
  // twice.
  void add(uint32_t id, InvokeAnswer a) {
    std::lock_guard<std::mutex> l(mu_);
    by_id_[id].push_back(std::move(a));
    order_.push_back(id);
    ++total_;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::vector<InvokeAnswer>> by_id_;
  std::map<uint32_t, std::shared_ptr<platform::AnswerSlot>> slots_;
  // Ids in the order their answers arrived, one entry per answer, so an id answered twice would
  // appear twice.
  std::vector<uint32_t> order_;
  std::size_t total_ = 0;
};

// A latch that opens once and stays open, so a thread that comes to wait() after open() passes
// straight through. The wait gives up after 60 seconds and returns as if opened, so that a failing
// test ends instead of hanging on a blocked thread.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 60s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Writes a string as a JSON value. Bytes that are not valid UTF-8 make the writer fail, and the
// result then becomes a JSON error answer, as the "writer failure" case below shows.
void write_string(base::JsonWriter& w, const std::string& s) { w.string(s); }

CommandResult text_value(std::string s) { return CommandResult::value(std::move(s), write_string); }

// A run of `command` whose body is `body`, with the command's real failure
// answer, or a made-up one for a name outside the table.
CommandRun test_run(const std::string& command, CommandBody body) {
  auto failure = command_failure_answer(command).value_or(InvokeAnswer::error_text("test_command_failed"));
  return CommandRun(command, std::move(body), std::move(failure));
}

// Compares the JSON as text, so the order of keys and the spacing matter, not only the value.
void expect_answer(const InvokeAnswer& a, Kind kind, const std::string& json) {
  EXPECT_EQ(a.kind, kind);
  EXPECT_EQ(a.json, json);
}

TEST(CommandResult, BecomesTheAnswerByTheReplyRules) {
  struct Case {
    const char* name;
    // A function rather than a finished result, so that each result is built inside the loop,
    // under the trace that names its case.
    std::function<CommandResult()> make;
    Kind kind;
    std::string json;
  };
  const Case kCases[] = {
      {.name = "code", .make = [] { return CommandResult::failure("workspace_cli_busy"); }, .kind = Kind::kError,
       .json = R"("workspace_cli_busy")"},
      {.name = "prepared answer passes unchanged",
       .make = [] { return CommandResult::answer(InvokeAnswer::error_text("invalid args `name` for command `x`: y")); },
       .kind = Kind::kError, .json = R"("invalid args `name` for command `x`: y")"},
      {.name = "nothing", .make = [] { return CommandResult::nothing(); }, .kind = Kind::kOk, .json = "null"},
      {.name = "escaped text value", .make = [] { return text_value("a\"b\n\x01"); }, .kind = Kind::kOk,
       .json = R"("a\"b\n\u0001")"},
      {.name = "writer failure", .make = [] { return text_value("bad \xC3"); }, .kind = Kind::kError,
       .json = R"("JSON error: invalid UTF-8 in a string value")"},
      {.name = "service error",
       .make = [] {
         return CommandResult::from(base::Result<std::string>(base::err("sandbox_not_started")), write_string);
       },
       .kind = Kind::kError, .json = R"("sandbox_not_started")"},
      {.name = "service value",
       .make = [] {
         // This writer takes a JsonWriter and the value. The forms further down take only the
         // value and return the text themselves.
         return CommandResult::from(base::Result<int>(5), [](base::JsonWriter& w, int v) { w.integer(v); });
       },
       .kind = Kind::kOk, .json = "5"},
      {.name = "service value written as its text at once",
       .make = [] {
         // The returned text becomes the answer's JSON as it stands: 5 gives [5], with no quotes
         // or escaping added.
         return CommandResult::from(base::Result<int>(5), [](int v) { return "[" + std::to_string(v) + "]"; });
       },
       .kind = Kind::kOk, .json = "[5]"},
      {.name = "service value whose text writer fails",
       .make = [] {
         // An error of the text writer gets the "JSON error: " prefix, while an error of the
         // service itself is passed on as the bare code.
         return CommandResult::from(base::Result<int>(5),
                                    [](int) -> base::Result<std::string> { return base::err("no room"); });
       },
       .kind = Kind::kError, .json = R"("JSON error: no room")"},
      {.name = "service error skips the text writer",
       .make = [] {
         // The writer throws if it is called at all, so the case passes only when a failed result
         // leaves it alone.
         return CommandResult::from(base::Result<int>(base::err("store_failed")),
                                    [](int) -> std::string { throw std::logic_error("written"); });
       },
       .kind = Kind::kError, .json = R"("store_failed")"},
      {.name = "unit success", .make = [] { return CommandResult::from(base::ok()); }, .kind = Kind::kOk,
       .json = "null"},
      {.name = "unit error", .make = [] { return CommandResult::from(base::Result<void>(base::err("stop_failed"))); },
       .kind = Kind::kError, .json = R"("stop_failed")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_answer(c.make().to_answer(), c.kind, c.json);
  }
}

// The expected failure answer of one command; json holds the complete JSON text, including the
// quotes around a code.
struct FixedRow {
  const char* command;
  Kind kind;
  const char* json;
};
// The codes cannot be derived from the command names: workspace_cli_connector_start fails with
// workspace_cli_spawn_failed, and local_sandbox_prepare with plain prepare_failed. The last row is
// the only one whose failure is an ok answer, a status with all its flags false.
constexpr FixedRow kFixedRows[] = {
    {.command = "workspace_cli_status", .kind = Kind::kError, .json = R"("workspace_cli_status_failed")"},
    {.command = "workspace_cli_init", .kind = Kind::kError, .json = R"("workspace_cli_init_failed")"},
    {.command = "workspace_cli_link", .kind = Kind::kError, .json = R"("workspace_cli_link_failed")"},
    {.command = "workspace_cli_unlink", .kind = Kind::kError, .json = R"("workspace_cli_unlink_failed")"},
    {.command = "workspace_cli_import", .kind = Kind::kError, .json = R"("workspace_cli_import_failed")"},
    {.command = "workspace_cli_configure", .kind = Kind::kError, .json = R"("workspace_cli_configure_failed")"},
    {.command = "workspace_cli_allow", .kind = Kind::kError, .json = R"("workspace_cli_allow_failed")"},
    {.command = "workspace_cli_approvals", .kind = Kind::kError, .json = R"("workspace_cli_approvals_unavailable")"},
    {.command = "workspace_cli_review_approval", .kind = Kind::kError, .json = R"("workspace_cli_approval_failed")"},
    {.command = "workspace_cli_connector_start", .kind = Kind::kError, .json = R"("workspace_cli_spawn_failed")"},
    {.command = "workspace_cli_connector_stop", .kind = Kind::kError, .json = R"("workspace_cli_stop_failed")"},
    {.command = "local_sandbox_prepare", .kind = Kind::kError, .json = R"("prepare_failed")"},
    {.command = "local_sandbox_start", .kind = Kind::kError, .json = R"("start_failed")"},
    {.command = "local_sandbox_stop", .kind = Kind::kError, .json = R"("stop_failed")"},
    {.command = "local_sandbox_turn", .kind = Kind::kError, .json = R"("turn_failed")"},
    {.command = "local_sandbox_status", .kind = Kind::kOk,
     .json = R"({"docker":false,"images":false,"running":false})"},
};

TEST(CommandFailureTable, HoldsTheSixteenAsynchronousCommands) {
  for (const auto& row : kFixedRows) {
    SCOPED_TRACE(row.command);
    auto a = command_failure_answer(row.command);
    ASSERT_TRUE(a.has_value());
    expect_answer(*a, row.kind, row.json);
    // Just these two commands read nothing from their call; the other fourteen do.
    const bool no_inputs = std::string_view(row.command) == "local_sandbox_prepare" ||
                           std::string_view(row.command) == "local_sandbox_status";
    EXPECT_EQ(command_reads_inputs(row.command), !no_inputs);
  }
  // Besides commands outside the table, the list holds near misses: a capital letter, a trailing
  // space and a bare prefix. The lookup has to match the whole name exactly.
  for (const char* other : {"store_get", "workspace_cli_availability", "workspace_cli_connector_status",
                            "Workspace_cli_status", "workspace_cli_status ", "local_sandbox_", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(command_failure_answer(other).has_value());
    EXPECT_FALSE(command_reads_inputs(other));
  }
}

// Wherever a task fails, inside its blocking closure or outside it, the call
// gets the command's fixed answer, exactly once.
TEST(CommandTask, EveryFailureSiteAnswersTheFixedFailure) {
  // One place where a task can fail. The body builds its future anew for each call, since each
  // site is used once per command.
  struct Site {
    const char* name;
    std::function<CommandFuture()> body;
  };
  const Site kSites[] = {
      {.name = "blocking closure throws",
       .body =
           [] { return CommandFuture::block([]() -> CommandResult { throw std::runtime_error("child vanished"); }); }},
      {.name = "blocking closure throws a non-exception",
       .body = [] { return CommandFuture::block([]() -> CommandResult { throw 17; }); }},
      {.name = "reading inputs throws", .body = []() -> CommandFuture { throw std::out_of_range("payload"); }},
      {.name = "finish step throws",
       .body = [] {
         // The blocking part succeeds here and only the step that maps its result throws, so an
         // earlier success must not leak out as the answer.
         return CommandFuture::block([] { return CommandResult::nothing(); },
                                     [](CommandResult) -> CommandResult { throw std::runtime_error("map"); });
       }},
      {.name = "value writer throws after blocking work",
       .body = [] {
         return CommandFuture::block([] {
           return CommandResult::written([](base::JsonWriter&) { throw std::bad_alloc(); });
         });
       }},
      {.name = "value writer throws in an immediate result",
       .body = [] {
         // Nothing blocks in this case, so the writer's exception arises on the path of a ready
         // result and not behind the blocking pool.
         return CommandFuture::ready(
             CommandResult::written([](base::JsonWriter&) { throw std::length_error("big"); }));
       }},
      {.name = "future without work", .body = [] { return CommandFuture{}; }},
  };
  // Declared before the runtime, and so destroyed after it, which keeps the responders' pointer to
  // it valid while the runtime shuts down.
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 4, .blocking_cap = 8});
  uint32_t id = 0;
  std::map<uint32_t, std::pair<const FixedRow*, const Site*>> calls;
  // Sixteen commands times seven sites give 112 calls, all in flight together on one runtime.
  for (const auto& row : kFixedRows) {
    for (const auto& site : kSites) {
      // A resolver carries id and id + 1, so a step of two keeps the numbers of one call apart
      // from those of the next.
      id += 2;
      calls[id] = {&row, &site};
      auto body = site.body;
      spawn_command_task(test_run(row.command, [body](const CommandRun&) { return body(); }),
                         answers.resolver(row.command, id), rt);
    }
  }
  ASSERT_TRUE(answers.wait_for(calls.size()));
  auto got = answers.by_id();
  for (const auto& [call, what] : calls) {
    SCOPED_TRACE(std::string(what.first->command) + ": " + what.second->name);
    // Indexing the map with an id that has no answer creates an empty list, so a lost answer shows
    // up as size 0 and a repeated one as size 2.
    ASSERT_EQ(got[call].size(), 1u);
    expect_answer(got[call][0], what.first->kind, what.first->json);
  }
  EXPECT_TRUE(answers.all_slots_used());
}

// A synchronous command runs on the caller's thread and is answered before
// the run returns: a body that throws, or whose value cannot be written, is
// answered its row's abnormal end, as a task's is, and only once.
TEST(SyncCommand, AThrowingBodyIsAnsweredItsRowsAbnormalEnd) {
  // A body to run in place of the row's own; fails tells whether the row's abnormal end is
  // expected instead of the value "v".
  struct Body {
    const char* name;
    std::function<CommandFuture()> body;
    bool fails;
  };
  const Body kBodies[] = {
      {.name = "answers", .body = [] { return CommandFuture::ready(text_value("v")); }, .fails = false},
      {.name = "out of memory", .body = []() -> CommandFuture { throw std::bad_alloc(); }, .fails = true},
      {.name = "a non-exception", .body = []() -> CommandFuture { throw 17; }, .fails = true},
      {.name = "its value's writer throws",
       .body = [] {
         return CommandFuture::ready(CommandResult::written([](base::JsonWriter&) { throw std::length_error("big"); }));
       },
       .fails = true},
  };
  std::size_t sync_rows = 0;
  for (const CommandRow& row : command_table()) {
    if (row.mode != Mode::kSync) continue;
    ++sync_rows;
    const std::string name(row.name);
    const InvokeAnswer failure = row.abnormal_end.answer();
    // The checks below expect an error kind for failing bodies, so a row whose abnormal end were
    // an ok answer has to stop the test here.
    ASSERT_EQ(failure.kind, Kind::kError) << name;
    for (const Body& b : kBodies) {
      SCOPED_TRACE(name + ": " + b.name);
      // The run as the dispatch builds it, from the row (its body swapped
      // for the test's) and the call's message.
      static const std::function<CommandFuture()>* current = nullptr;
      // The row stores its body as a plain function pointer, which cannot carry captures. The body
      // under test is therefore handed over through a static pointer that the lambda below can
      // read without capturing it.
      current = &b.body;
      CommandRow swapped = row;
      swapped.body = +[](const CommandRun&) { return (*current)(); };
      // Fresh for each body, so that the total below counts the answers of this one run.
      Answers answers;
      // The run receives only the address of this call, so the call has to stay alive until the
      // run is done.
      const CarriedCall call{platform::InvokeMessage{}, {}};
      const CommandRun run(swapped, &call);
      run_sync_command(run, answers.resolver(name, 1));
      // There is deliberately no wait before this check: a synchronous answer must already be
      // there when run_sync_command returns.
      ASSERT_EQ(answers.total(), 1u) << "answered before the run returned";
      expect_answer(answers.by_id()[1][0], b.fails ? Kind::kError : Kind::kOk,
                    b.fails ? failure.json : "\"v\"");
    }
  }
  // Shows that the loop did meet rows to test, and fails when a synchronous row is added or
  // removed, so that the change is noticed.
  EXPECT_EQ(sync_rows, 6u);
}

// A body that reads the call of a run that carries none (a row wired
// without its inputs) is answered the command's failure answer, in its task
// and in a synchronous run alike, once. (An argument key its row does not
// name does not build: the args_build tests.)
TEST(CommandRun, ABodyReadingAMissingCallIsAnsweredTheFailureAnswer) {
  // The run's call() is used without asking has_call() first, which is the mistake under test; its
  // failure has to be turned into an answer and not escape.
  const CommandBody reads_call = [](const CommandRun& run) {
    return CommandFuture::ready(text_value(run.call().command));
  };
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 1});
  spawn_command_task(test_run("workspace_cli_status", reads_call), answers.resolver("workspace_cli_status", 1), rt);
  const CommandRun sync_run("store_get", reads_call, InvokeAnswer::error_text("store_failed"));
  EXPECT_FALSE(sync_run.has_call());
  run_sync_command(sync_run, answers.resolver("store_get", 3));
  // The synchronous answer is already in, while the task's comes from the worker; waiting for both
  // and looking them up by id makes the order irrelevant.
  ASSERT_TRUE(answers.wait_for(2));
  auto got = answers.by_id();
  ASSERT_EQ(got[1].size(), 1u);
  expect_answer(got[1][0], Kind::kError, R"("workspace_cli_status_failed")");
  ASSERT_EQ(got[3].size(), 1u);
  expect_answer(got[3][0], Kind::kError, R"("store_failed")");
}

// The failure answer of this command is an ok answer, so a caller sees a status with every flag
// false even though the blocking work throws.
TEST(CommandTask, LocalSandboxStatusNeverRejects) {
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 2});
  spawn_command_task(test_run("local_sandbox_status",
                              [](const CommandRun& run) {
                                // It reads nothing: the run carries no message.
                                if (run.has_call()) return CommandFuture::ready(text_value("had a message"));
                                // Reaching this line depends on the run having no message.
                                // Otherwise the body would answer "had a message" and the final
                                // check would fail.
                                return CommandFuture::block([]() -> CommandResult { throw std::runtime_error("docker"); });
                              }),
                     answers.resolver("local_sandbox_status", 1), rt);
  ASSERT_TRUE(answers.wait_for(1));
  expect_answer(answers.by_id()[1].at(0), Kind::kOk, R"({"docker":false,"images":false,"running":false})");
}

// Thousands of calls of every kind, finishing in any order: one answer each,
// and each the answer of its own call.
TEST(CommandTask, StressEveryCallIsAnsweredExactlyOnce) {
  constexpr uint32_t kCalls = 5000;
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 4, .blocking_cap = 32});
  std::vector<std::thread> dispatchers;
  for (uint32_t t = 0; t < 4; ++t) {
    dispatchers.emplace_back([&, t] {
      // Each of the four threads takes every fourth id, so together they cover each id once. As 4
      // and 5 share no factor, every thread hands over all five kinds: thread 0 goes through 0, 4,
      // 8, 12, 16, which are kinds 0, 4, 3, 2, 1.
      for (uint32_t i = t; i < kCalls; i += 4) {
        const std::string me = std::to_string(i);
        CommandBody body;
        switch (i % 5) {
          case 0:
            body = [me](const CommandRun&) { return CommandFuture::ready(CommandResult::failure("code_" + me)); };
            break;
          case 1:
            body = [me, i](const CommandRun&) {
              return CommandFuture::block([me, i] {
                // A few calls, such as 21, sleep briefly so that later calls can overtake them and
                // the answers come in mixed order.
                if (i % 7 == 0) std::this_thread::sleep_for(50us);
                return text_value(me);
              });
            };
            break;
          case 2:
            body = [](const CommandRun&) {
              return CommandFuture::block([]() -> CommandResult { throw std::runtime_error("x"); });
            };
            break;
          case 3:
            body = [](const CommandRun&) -> CommandFuture { throw std::runtime_error("inputs"); };
            break;
          default:
            body = [me](const CommandRun&) {
              return CommandFuture::block([] { return CommandResult::nothing(); },
                                          [me](CommandResult) { return text_value("finished " + me); });
            };
        }
        spawn_command_task(test_run("workspace_cli_link", std::move(body)),
                           answers.resolver("workspace_cli_link", i), rt);
      }
    });
  }
  // The threads use locals of this test by reference, so they are joined before any check that
  // could leave the function.
  for (auto& d : dispatchers) d.join();
  ASSERT_TRUE(answers.wait_for(kCalls));
  std::this_thread::sleep_for(20ms);  // room for a stray second answer to show up
  EXPECT_EQ(answers.total(), kCalls);
  auto got = answers.by_id();
  ASSERT_EQ(got.size(), kCalls);
  for (uint32_t i = 0; i < kCalls; ++i) {
    ASSERT_EQ(got[i].size(), 1u) << i;
    const std::string me = std::to_string(i);
    const InvokeAnswer& a = got[i][0];
    // Mirrors the switch that chose the bodies. The successful kinds and the codes carry the
    // call's number, so an answer delivered to the wrong call is caught as well as a missing one.
    switch (i % 5) {
      case 0: expect_answer(a, Kind::kError, "\"code_" + me + "\""); break;
      case 1: expect_answer(a, Kind::kOk, "\"" + me + "\""); break;
      case 2:
      case 3: expect_answer(a, Kind::kError, R"("workspace_cli_link_failed")"); break;
      default: expect_answer(a, Kind::kOk, "\"finished " + me + "\"");
    }
  }
  EXPECT_TRUE(answers.all_slots_used());
}

TEST(CommandTask, BlockingWorkRespectsThePoolCap) {
  constexpr std::size_t kCap = 4;
  constexpr uint32_t kCalls = 50;
  Answers answers;
  // The cap of 4 lies far below the 50 calls, so most of the blocking work has to queue.
  platform::Runtime rt(platform::RuntimeOptions{.workers = 2, .blocking_cap = kCap});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  // Each call holds its thread until the cap has been reached once (or the
  // test gives up), so reaching it needs no luck in the scheduling.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (uint32_t i = 0; i < kCalls; ++i) {
    spawn_command_task(test_run("local_sandbox_prepare",
                                [&](const CommandRun&) {
                                  return CommandFuture::block([&] {
                                    const int now = ++running;
                                    int seen = peak.load();
                                    // Raises peak to now unless it is already as high. With peak
                                    // at 2 and now at 3 the exchange stores 3; if another thread
                                    // gets in first, the failed exchange reloads seen, and the
                                    // loop ends once seen is at least now.
                                    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                    }
                                    while (peak.load() < static_cast<int>(kCap) &&
                                           std::chrono::steady_clock::now() < give_up) {
                                      std::this_thread::sleep_for(1ms);
                                    }
                                    --running;
                                    return CommandResult::nothing();
                                  });
                                }),
                       answers.resolver("local_sandbox_prepare", i), rt);
  }
  ASSERT_TRUE(answers.wait_for(kCalls));
  // Equality checks both sides: the pool did let four closures run together, and no closure ever
  // counted a fifth one beside it.
  EXPECT_EQ(peak.load(), static_cast<int>(kCap));
  for (auto& [id, list] : answers.by_id()) {
    ASSERT_EQ(list.size(), 1u);
    expect_answer(list[0], Kind::kOk, "null");
  }
}

// Eight calls block on a closed gate while the runtime has a single worker. If a waiting call kept
// that worker, the 200 quick calls behind it could not be answered.
TEST(CommandTask, WaitingTasksLeaveTheWorkerFree) {
  Answers answers;
  // The cap of 16 leaves room for all eight blocked closures, so the blocking pool is not what
  // holds anything up.
  platform::Runtime rt(platform::RuntimeOptions{.workers = 1, .blocking_cap = 16});
  Gate gate;
  constexpr uint32_t kWaiting = 8;
  for (uint32_t i = 0; i < kWaiting; ++i) {
    spawn_command_task(test_run("workspace_cli_status",
                                [&](const CommandRun&) {
                                  return CommandFuture::block([&] {
                                    gate.wait();
                                    return text_value("late");
                                  });
                                }),
                       answers.resolver("workspace_cli_status", i), rt);
  }
  constexpr uint32_t kQuick = 200;
  for (uint32_t i = 0; i < kQuick; ++i) {
    spawn_command_task(
        test_run("workspace_cli_status",
                 [](const CommandRun&) { return CommandFuture::ready(CommandResult::failure("workspace_cli_busy")); }),
        answers.resolver("workspace_cli_status", 1000 + i), rt);
  }
  ASSERT_TRUE(answers.wait_for(kQuick));
  // Exactly the quick calls are answered at this point; the gate is still closed, so none of the
  // waiting ones can have finished.
  EXPECT_EQ(answers.total(), kQuick);
  gate.open();
  ASSERT_TRUE(answers.wait_for(kQuick + kWaiting));
  auto got = answers.by_id();
  for (uint32_t i = 0; i < kWaiting; ++i) expect_answer(got[i].at(0), Kind::kOk, R"("late")");
}

TEST(CommandTask, AnswersFollowTheOrderInWhichTasksFinish) {
  constexpr uint32_t kCalls = 24;
  Answers answers;
  // Each call occupies a blocking thread until its own gate opens. With fewer threads than calls,
  // the gate opened first could belong to a closure still queued behind blocked ones, and the test
  // would stall.
  platform::Runtime rt(platform::RuntimeOptions{.workers = 2, .blocking_cap = kCalls});
  // A Gate holds a mutex and cannot be moved, so the vector stores pointers, which also stay valid
  // for the closures as it grows.
  std::vector<std::unique_ptr<Gate>> gates;
  for (uint32_t i = 0; i < kCalls; ++i) gates.push_back(std::make_unique<Gate>());
  for (uint32_t i = 0; i < kCalls; ++i) {
    Gate* gate = gates[i].get();
    spawn_command_task(test_run("local_sandbox_turn",
                                [gate, i](const CommandRun&) {
                                  return CommandFuture::block([gate, i] {
                                    gate->wait();
                                    return text_value("reply " + std::to_string(i));
                                  });
                                }),
                       answers.resolver("local_sandbox_turn", i), rt);
  }
  std::vector<uint32_t> finish_order(kCalls);
  for (uint32_t i = 0; i < kCalls; ++i) finish_order[i] = i;
  // The fixed seed gives the same shuffled order on each run, so a failure can be repeated.
  std::shuffle(finish_order.begin(), finish_order.end(), std::mt19937(12345));
  for (std::size_t n = 0; n < finish_order.size(); ++n) {
    gates[finish_order[n]]->open();
    // Waiting for this answer before opening the next gate is what makes the order certain;
    // opening several at once would let the threads race.
    ASSERT_TRUE(answers.wait_for(n + 1));
  }
  // Call ids equal gate indexes here, so the two lists can be compared directly.
  EXPECT_EQ(answers.order(), finish_order);
  auto got = answers.by_id();
  for (uint32_t i = 0; i < kCalls; ++i) {
    expect_answer(got[i].at(0), Kind::kOk, "\"reply " + std::to_string(i) + "\"");
  }
}

// The hand-over returns before anything of the call is read; the inputs are
// read later, on a worker.
TEST(CommandTask, InputsAreReadOnAWorkerAfterTheHandOver) {
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 1});
  Gate worker_busy;
  // Parks the only worker, so the task handed over next cannot start. The checks that nothing was
  // read yet therefore hold without relying on timing.
  rt.spawn([&] { worker_busy.wait(); });

  std::atomic<bool> read{false};
  // Not atomic: the worker writes it before it answers, and the test reads it only after
  // wait_for() has seen that answer under the lock.
  std::thread::id reader;
  spawn_command_task(test_run("workspace_cli_init",
                              [&](const CommandRun&) {
                                reader = std::this_thread::get_id();
                                read = true;
                                return CommandFuture::ready(CommandResult::nothing());
                              }),
                     answers.resolver("workspace_cli_init", 1), rt);
  EXPECT_FALSE(read.load());
  EXPECT_EQ(answers.total(), 0u);
  worker_busy.open();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_TRUE(read.load());
  EXPECT_NE(reader, std::this_thread::get_id());
}

class FakeWebview : public platform::WebviewRef {
 public:
  std::string label() const override { return "main"; }
  std::string window_label() const override { return "main"; }
  bool window_is_single_webview() const override { return true; }
  std::optional<std::string> url() const override { return "morvane://localhost/index.html"; }
  void emit_to_channel(uint64_t, std::string) override {}
  void* native_window() const override { return nullptr; }
};

// The run keeps the call's message and access entries while the command
// runs, and has released them by the time the answer is delivered.
TEST(CommandTask, KeepsTheMessageUntilTheAnswer) {
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 2});
  auto webview = std::make_shared<FakeWebview>();
  std::weak_ptr<platform::WebviewRef> weak = webview;
  platform::InvokeMessage message;
  // Moved, not copied, so that the message holds the only strong reference. A copy left in the
  // test would keep the weak pointer from expiring.
  message.webview = std::move(webview);
  message.command = "workspace_cli_init";
  message.payload = platform::Payload(nlohmann::json{{"name", "demo"}});
  // One default entry is enough; the body checks that a list with exactly one entry has arrived.
  std::vector<config::CommandAccessEntry> access(1);

  bool released_at_answer = false;
  auto slot = std::make_shared<platform::AnswerSlot>();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<InvokeAnswer> got;
  slot->responder = [&](InvokeAnswer a) {
    std::lock_guard<std::mutex> l(mu);
    // Sampled inside the responder because the moment of delivery is what counts; a check after
    // the wait could pass although the release came late.
    released_at_answer = weak.expired();
    got = std::move(a);
    cv.notify_all();
  };

  // The run is built without a call. The message and access entries are handed to
  // spawn_command_task separately, and the body finds them on the run it is given.
  CommandRun run(
      "workspace_cli_init",
      [](const CommandRun& r) {
        if (!r.has_call() || !r.access().has_value() || r.access()->size() != 1) {
          return CommandFuture::ready(CommandResult::failure("inputs_missing"));
        }
        std::string name = r.call().payload.json()->at("name").get<std::string>();
        // The closure copies the name, while the finish step refers to the run itself, so this
        // also checks that the run stays alive until that step.
        return CommandFuture::block([name] { return text_value(name); },
                                    [&r](CommandResult res) {
                                      // Still held after the blocking work.
                                      if (!r.has_call()) return CommandResult::failure("released_early");
                                      return res;
                                    });
      },
      *command_failure_answer("workspace_cli_init"));
  spawn_command_task(std::move(run), CarriedCall{std::move(message), std::move(access)},
                     platform::InvokeResolver{nullptr, slot, "workspace_cli_init", 5, 6}, rt);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.has_value(); }));
  expect_answer(*got, Kind::kOk, R"("demo")");
  EXPECT_TRUE(released_at_answer);
}

// A responder that fails has still taken its answer: no second answer is
// attempted (which would stop the process), and other calls carry on.
TEST(CommandTask, AFailingResponderEndsOnlyItsCall) {
  Answers answers;
  platform::Runtime rt(platform::RuntimeOptions{.workers = 1});
  std::atomic<int> calls{0};
  auto slot = std::make_shared<platform::AnswerSlot>();
  slot->responder = [&](InvokeAnswer) {
    ++calls;
    // Thrown after the count went up, so the answer counts as taken although its delivery failed.
    throw std::runtime_error("page gone");
  };
  // This slot was not made by answers, so only the second call is recorded there, and waiting for
  // one answer means waiting for that call.
  spawn_command_task(
      test_run("local_sandbox_stop", [](const CommandRun&) { return CommandFuture::ready(CommandResult::nothing()); }),
      platform::InvokeResolver{nullptr, slot, "local_sandbox_stop", 1, 2}, rt);
  // Uses the same single worker, so an answer here shows that the exception did not take the
  // worker down.
  spawn_command_task(
      test_run("local_sandbox_stop", [](const CommandRun&) { return CommandFuture::ready(CommandResult::nothing()); }),
      answers.resolver("local_sandbox_stop", 3), rt);
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(calls.load(), 1);
  expect_answer(answers.by_id()[3].at(0), Kind::kOk, "null");
}

// Hands over an empty carried call and names no runtime, so the task runs on the one shared by the
// process instead of one made by the test.
TEST(CommandTask, RunsOnTheSharedRunTime) {
  Answers answers;
  spawn_command_task(test_run("local_sandbox_prepare",
                              [](const CommandRun&) {
                                return CommandFuture::block([] { return CommandResult::nothing(); });
                              }),
                     {}, answers.resolver("local_sandbox_prepare", 1));
  ASSERT_TRUE(answers.wait_for(1));
  expect_answer(answers.by_id()[1].at(0), Kind::kOk, "null");
}

TEST(CommandTask, CallsSharingAResultAreEachAnsweredOnceWithoutAThread) {
  // One worker and no blocking work: the waiting calls hold nothing.
  platform::Runtime rt(platform::RuntimeOptions{.workers = 1, .blocking_cap = 1});
  Answers answers;
  // Two shared results, one to be completed with an answer and one without, each joined by fifty
  // calls.
  auto pending = std::make_shared<SharedCommandResult>();
  auto failed = std::make_shared<SharedCommandResult>();
  constexpr uint32_t kCalls = 50;
  for (uint32_t i = 0; i < kCalls; ++i) {
    spawn_command_task(test_run("local_sandbox_status", [&](const CommandRun&) { return CommandFuture::shared(pending); }),
                       answers.resolver("local_sandbox_status", i), rt);
    spawn_command_task(test_run("local_sandbox_prepare", [&](const CommandRun&) { return CommandFuture::shared(failed); }),
                       answers.resolver("local_sandbox_prepare", 100 + i), rt);
  }
  // The worker is free while all of them wait.
  spawn_command_task(test_run("local_sandbox_stop",
                              [](const CommandRun&) { return CommandFuture::ready(CommandResult::nothing()); }),
                     answers.resolver("local_sandbox_stop", 1000), rt);
  // Both shared results are still open, so the single answer counted here can only be that of call
  // 1000.
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.by_id().count(1000), 1u);
  pending->complete(InvokeAnswer::ok(R"({"docker":true,"images":false,"running":false})"));
  // The first completion stands. If this one replaced it, the status calls would be answered with
  // the text "ignored".
  pending->complete(InvokeAnswer::ok("ignored"));
  // Completing without an answer gives the joined calls their own command's failure answer, here
  // prepare_failed.
  failed->complete(std::nullopt);
  // Fifty calls on each shared result and the stop call make 101; the late joiner below brings the
  // count to 102.
  ASSERT_TRUE(answers.wait_for(2 * kCalls + 1));
  // A call that joins a completed result is answered at once.
  spawn_command_task(test_run("local_sandbox_status", [&](const CommandRun&) { return CommandFuture::shared(pending); }),
                     answers.resolver("local_sandbox_status", 2000), rt);
  ASSERT_TRUE(answers.wait_for(2 * kCalls + 2));
  // Leaves time for a stray second answer, which would show as a list longer than one.
  std::this_thread::sleep_for(50ms);
  const auto got = answers.by_id();
  EXPECT_EQ(got.size(), 2 * kCalls + 2);
  for (const auto& [id, list] : got) {
    ASSERT_EQ(list.size(), 1u) << id;
    if (id == 1000) continue;
    // Ids 100 to 149 joined the result completed without an answer; the rest, 0 to 49 and the late
    // 2000, joined the one with a status.
    if (id >= 100 && id < 100 + kCalls) {
      expect_answer(list[0], Kind::kError, R"("prepare_failed")");
    } else {
      expect_answer(list[0], Kind::kOk, R"({"docker":true,"images":false,"running":false})");
    }
  }
}

}  // namespace
}  // namespace app
