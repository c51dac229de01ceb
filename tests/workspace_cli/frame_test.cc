/*
 * Drives workspace commands through the frame and checks the answer the page gets, whether the
 * program was started and what became of the busy flag. Call builds a dispatched message for the
 * tests that enter by the status body, while inputs_for feeds run_workspace_frame directly. finish
 * settles a future on the test's thread; answer_in_task goes through a real command task, which
 * the tests with throwing work need. The busy flag, shared through one WorkspaceCli, is the state
 * to watch: a test that holds its guard makes a later command end in kBusy.
 */
#include "workspace_cli/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_webview.h"
#include "platform/state_registry.h"
#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/commands.h"

namespace workspace_cli {
namespace {

using workspace_cli_test::CliFolder;

// The default page of Call and inputs_for. Its origin passes the frame's check, so a test that
// wants the origin refusal passes another url.
constexpr char kHostedPage[] = "https://morvane.example/workspace";

// A status call as the dispatch hands it over, from `url` in window "main".
struct Call {
  // A null `state` registers nothing, which is how a test gets the "state not managed" answer.
  explicit Call(std::shared_ptr<WorkspaceCli> state, std::optional<std::string> url = kHostedPage)
      : webview(std::make_shared<fakes::FakeWebview>("main", std::move(url))) {
    if (state) registry.manage(std::move(state));
    message.webview = webview;
    message.command = "workspace_cli_status";
    message.payload = platform::Payload(nlohmann::json::object());
    // The message points into this object, so the Call has to outlive every use of the message.
    message.state = &registry;
  }
  platform::StateRegistry registry;
  std::shared_ptr<fakes::FakeWebview> webview;
  command::CarriedCall carried{platform::InvokeMessage{}, {}};
  // Bound by dereferencing `carried`, so it must stay declared after it: members are initialised
  // in declaration order.
  platform::InvokeMessage& message = *carried.message;
  // `message` is a view of this call's own carried message.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// Runs the future to its answer as the command task would.
platform::InvokeAnswer finish(command::CommandFuture future) {
  // An immediate answer means no blocking work is left. Otherwise that work runs right here, so it
  // is over when this returns and the flag can be read without waiting.
  if (future.immediate) return std::move(*future.immediate).to_answer();
  return future.blocking().to_answer();
}

// Wraps the code as the page would get it, so tests compare serialised answers and not bare codes.
platform::InvokeAnswer error_of(const std::string& code) { return platform::InvokeAnswer::error_text(code); }

// Sets only the paths; the busy flag keeps its default. Tests that never start the program use a
// bare WorkspaceCli instead.
std::shared_ptr<WorkspaceCli> cli_for(const CliFolder& f) {
  auto cli = std::make_shared<WorkspaceCli>();
  cli->executable = f.executable();
  cli->config_dir = f.config_dir();
  return cli;
}

// Each call makes a new webview but shares `cli`, so successive runs meet the same busy flag.
FrameInputs inputs_for(const std::shared_ptr<WorkspaceCli>& cli, const char* url = kHostedPage) {
  return FrameInputs{std::make_shared<fakes::FakeWebview>("main", std::string(url)), cli};
}

constexpr char kAnswer[] =
    R"({"ok":true,"data":{"version":1,"id":"ws","name":"n","root":"/r"}})";
// What kAnswer turns into: the `ok`/`data` envelope is gone and the members the program left out
// are written with empty or false values.
constexpr char kWritten[] =
    R"({"version":1,"id":"ws","name":"n","root":"/r","allowed_capabilities":[],"linked":false,)"
    R"("endpoints":[],"plugins":[],"mcp_servers":[],"runtime_auth":{}})";

TEST(WorkspaceFrame, StatusThroughTheBodyAnswersTheStatusJson) {
  CliFolder f;
  f.file("answer.json", kAnswer);
  f.scenario("stdout_file=answer.json\n");
  auto cli = cli_for(f);
  Call call(cli);
  command::CommandRun run("workspace_cli_status", workspace_cli_status_body, error_of(kStatusFailed),
                          &call.carried);
  platform::InvokeAnswer answer = finish(workspace_cli_status_body(run));
  EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::kOk);
  EXPECT_EQ(answer.json, kWritten);
  // The flag must be free again once the answer is there, or the next command would be refused as
  // busy.
  EXPECT_FALSE(cli->busy->load());
}

TEST(WorkspaceFrame, InputsAndOriginComeFirst) {
  CliFolder f;
  f.scenario("stdout=x\n");
  {
    // No state is registered here, so the call ends before there is any WorkspaceCli to work with.
    Call call(nullptr);
    command::CommandRun run("workspace_cli_status", workspace_cli_status_body, error_of(kStatusFailed),
                          &call.carried);
    platform::InvokeAnswer answer = finish(workspace_cli_status_body(run));
    EXPECT_EQ(answer.json, error_of("state not managed for field `state` on command `workspace_cli_status`. You "
                                    "must call `.manage()` before using this command")
                               .json);
  }
  {
    Call call(cli_for(f), "https://evil.example/");
    command::CommandRun run("workspace_cli_status", workspace_cli_status_body, error_of(kStatusFailed),
                          &call.carried);
    EXPECT_EQ(finish(workspace_cli_status_body(run)).json, error_of("workspace_cli_origin_denied").json);
  }
  // The scenario is ready to print, so a count of zero shows that both refusals came before the
  // program was started.
  EXPECT_EQ(f.runs(), 0);
}

TEST(WorkspaceFrame, StatusWhileTheGuardIsHeldIsBusyAndRunsNothing) {
  CliFolder f;
  f.scenario("stdout=x\n");
  auto cli = cli_for(f);
  // `held` keeps the flag set until the end of the test.
  auto held = acquire_busy_guard(cli->busy);
  ASSERT_TRUE(held.ok());
  command::CommandFuture future = run_workspace_frame(inputs_for(cli), status_command());
  ASSERT_FALSE(future.immediate.has_value()) << "status hands over even while the flag is held";
  EXPECT_EQ(future.blocking().to_answer().json, error_of(kBusy).json);
  EXPECT_EQ(f.runs(), 0);
  // A refused command must not clear a flag it did not take.
  EXPECT_TRUE(cli->busy->load()) << "the holder was disturbed";
}

// Runs `frame` in a command task whose abnormal end is `failure_code`, as
// the dispatch hands a call over, and waits for the call's one answer.
platform::InvokeAnswer answer_in_task(const std::function<command::CommandFuture()>& frame,
                                      const std::string& command, const std::string& failure_code) {
  // Filled by the responder and read by the waiting test, hence the mutex. It is shared, so the
  // responder's copy stays valid however long the slot lives.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<platform::InvokeAnswer> got;
  };
  auto box = std::make_shared<Box>();
  auto slot = std::make_shared<platform::AnswerSlot>();
  slot->responder = [box](platform::InvokeAnswer a) {
    std::lock_guard<std::mutex> l(box->mu);
    // Answers are collected in a list so that a second one would show up in the count below.
    box->got.push_back(std::move(a));
    box->cv.notify_all();
  };
  platform::Runtime rt(platform::RuntimeOptions{.workers = 1});
  command::spawn_command_task(
      command::CommandRun(command, [frame](const command::CommandRun&) { return frame(); }, error_of(failure_code)),
      platform::InvokeResolver{nullptr, slot, command, 1, 2}, rt);
  std::unique_lock<std::mutex> l(box->mu);
  // The predicate also covers an answer that arrived before the wait began. The time limit turns a
  // lost answer into a failure and not a hang.
  EXPECT_TRUE(box->cv.wait_for(l, std::chrono::seconds(60), [&] { return !box->got.empty(); }));
  EXPECT_EQ(box->got.size(), 1u);
  // With nothing received, a recognisable answer is returned, since front() on an empty vector is
  // undefined.
  return box->got.empty() ? platform::InvokeAnswer::ok("no answer") : box->got.front();
}

// The frame does not catch: an exception leaving the blocking work is
// answered by the task with the command's abnormal end, and the guard has
// gone with the work by then.
TEST(WorkspaceFrame, AbnormalEndAnswersTheFixedCodeAndReleasesTheGuard) {
  auto cli = std::make_shared<WorkspaceCli>();
  const auto unlink = [cli] {
    WorkspaceCommand<> c;
    // Here the frame has taken the flag and passes its guard in the handoff; unwinding from the
    // throw has to drop that guard.
    c.work = [cli](FrameHandoff handoff, NoArgs) -> command::CommandResult {
      EXPECT_TRUE(handoff.guard != nullptr);
      EXPECT_TRUE(cli->busy->load()) << "the flag is taken in the task";
      throw std::runtime_error("failure inside the blocking work");
    };
    return run_workspace_frame(inputs_for(cli), std::move(c));
  };
  EXPECT_EQ(answer_in_task(unlink, "workspace_cli_unlink", "workspace_cli_unlink_failed").json,
            error_of("workspace_cli_unlink_failed").json);
  EXPECT_FALSE(cli->busy->load());
  EXPECT_TRUE(acquire_busy_guard(cli->busy).ok()) << "the next command gets the guard";

  // The status particulars: an abnormal end after taking the flag.
  const auto status = [cli] {
    WorkspaceCommand<> c = status_command();
    c.work = [](FrameHandoff handoff, NoArgs) -> command::CommandResult {
      // Status work gets no flag from the frame and takes it itself, so here it is the local guard
      // that unwinding releases.
      auto guard = acquire_busy_guard(handoff.cli.busy);
      EXPECT_TRUE(guard.ok());
      throw std::bad_alloc();
    };
    return run_workspace_frame(inputs_for(cli), std::move(c));
  };
  EXPECT_EQ(answer_in_task(status, "workspace_cli_status", kStatusFailed).json, error_of(kStatusFailed).json);
  EXPECT_TRUE(acquire_busy_guard(cli->busy).ok());
}

TEST(WorkspaceFrame, ChecksRunInOrderBeforeTheFlag) {
  auto cli = std::make_shared<WorkspaceCli>();
  // Held throughout, so a command that passes all its checks must end in kBusy. That makes any
  // earlier refusal visible as a different code.
  auto held = acquire_busy_guard(cli->busy);
  ASSERT_TRUE(held.ok());
  std::string order;
  // A null argument lets that check pass; a code makes it fail. Both checks log to `order`, which
  // shows how far the frame got.
  const auto make = [&](const char* before, const char* on_copy) {
    WorkspaceCommand<> c;
    c.checks_before_copy = [&order, before](const NoArgs&) -> base::Result<void> {
      order += "before;";
      if (before) return base::err(before);
      return base::ok();
    };
    c.checks_on_copy = [&order, on_copy](const WorkspaceCli&, const NoArgs&) -> base::Result<void> {
      order += "copy;";
      if (on_copy) return base::err(on_copy);
      return base::ok();
    };
    c.work = [](FrameHandoff, NoArgs) { return command::CommandResult::nothing(); };
    return c;
  };
  // A check's code wins over the held flag; the origin wins over the checks.
  EXPECT_EQ(std::move(*run_workspace_frame(inputs_for(cli), make("a_check", nullptr)).immediate).to_answer().json,
            error_of("a_check").json);
  EXPECT_EQ(order, "before;");
  order.clear();
  EXPECT_EQ(std::move(*run_workspace_frame(inputs_for(cli), make(nullptr, "copy_check")).immediate).to_answer().json,
            error_of("copy_check").json);
  EXPECT_EQ(order, "before;copy;");
  order.clear();
  // Both checks pass, so the held flag decides. Unlike status, this command is refused in the
  // immediate answer.
  EXPECT_EQ(std::move(*run_workspace_frame(inputs_for(cli), make(nullptr, nullptr)).immediate).to_answer().json,
            error_of(kBusy).json);
  order.clear();
  EXPECT_EQ(std::move(*run_workspace_frame(inputs_for(cli, "https://evil.example/"), make("a_check", nullptr))
                           .immediate)
                .to_answer()
                .json,
            error_of("workspace_cli_origin_denied").json);
  // An empty log shows that the origin was refused before the first check ran, although that check
  // would have failed too.
  EXPECT_EQ(order, "");
}

}  // namespace
}  // namespace workspace_cli
