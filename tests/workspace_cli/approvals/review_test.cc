/*
 * Drives the approval commands end to end against a fake workspace program, a fake webview and
 * scripted dialogs, checking both the answer given to the page and the exact program runs behind
 * it. A review lists the pending approvals, shows the matching record in a dialog, lists again,
 * and sends the decision when the record is still there and unchanged. Review owns the folder, the
 * command state and the fakes, and each test changes the listing, the scenario or the page URL at
 * a chosen moment, often from the dialog callback. One busy flag is shared by the commands, so
 * many tests also check that it is down again at the end. Later tests call list_local_approvals
 * and respond_to_approval directly, with a busy guard they acquire first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "platform/state_registry.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/approvals/commands.h"
#include "workspace_cli/approvals/runs.h"
#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/commands.h"

namespace workspace_cli {
namespace {

using Json = nlohmann::json;
using platform::MessageAnswer;
using workspace_cli_test::CliFolder;

constexpr char kPage[] = "morvane://localhost/index.html";
constexpr char kForeignPage[] = "https://evil.example/";
// Lower-case hex in UUID form. The same digits in upper case are refused as an invalid approval
// id, so changes to this value must keep the case.
constexpr char kId[] = "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b10";
constexpr char kOtherId[] = "11111111-2222-4333-8444-555555555555";
// Kept on one line because scenario() writes it after "stdout=" as a single entry.
constexpr char kResponded[] = R"({"ok":true,"data":{"responded":true}})";

// Builds one pending record as the program lists it. The flags mix an integer, a float and a
// boolean so that comparison tests can change a number's type without changing its value.
Json approval_json(const std::string& id = kId) {
  return Json{{"id", id},
              {"runtime", "claude"},
              {"session_id", "5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48"},
              {"expires_at", "2026-12-16T10:05:00Z"},
              {"kind", "shell"},
              {"tool", "Bash"},
              {"input", {{"command", "git status"}, {"flags", {1, 1.5, true}}}}};
}

// Wraps the records in the envelope the program prints. An empty vector gives {"approvals":[]},
// which is a valid listing with nothing pending.
std::string listing(const std::vector<Json>& approvals) {
  return Json{{"ok", true}, {"data", {{"approvals", approvals}}}}.dump();
}

// A fake program whose "approvals" prints approvals.json and whose decisions
// for kId print `decision_answer`; `extra` adds scenario lines at the end.
struct Review {
  // The record under test is placed second, behind one with another id, so a lookup that took the
  // first entry instead of matching by id would fail the default tests.
  Review() {
    cli->executable = folder.executable();
    cli->config_dir = folder.config_dir();
    set_listing(listing({approval_json(kOther()), approval_json()}));
    scenario();
  }
  static std::string kOther() { return kOtherId; }

  // The section text lands inside [approvals], so its lines (exit, wait_file, stdout_pad and the
  // like) affect listings and not decisions. The allow and deny sections get the same answer, so a
  // test learns which one ran from runs(), not from the output.
  void scenario(const std::string& approvals_section = "", const std::string& decision_answer = kResponded) {
    folder.scenario("[approvals]\nstdout_file=approvals.json\n" + approvals_section +
                    "\n[approval " + std::string(kId) + " allow]\nstdout=" + decision_answer +
                    "\n[approval " + std::string(kId) + " deny]\nstdout=" + decision_answer + "\n");
  }
  // Replaces the listing by writing a temporary file and renaming it over the old one, so a fake
  // program reading at that moment sees the whole old text or the whole new one. The stream is a
  // temporary that closes at the end of its statement, which flushes the text before the rename.
  void set_listing(const std::string& text) const {
    std::ofstream(folder.config_dir() / "approvals.json.tmp", std::ios::binary) << text;
    std::filesystem::rename(folder.config_dir() / "approvals.json.tmp", folder.config_dir() / "approvals.json");
  }

  // The operations the fake ran, in order.
  std::vector<std::string> runs() const {
    std::vector<std::string> ops;
    // If the fake has not run yet there is no file to open, the loop reads nothing and the result
    // is empty.
    std::ifstream in(folder.config_dir() / "fake-runs.txt");
    // Each line starts with a word that is cut off up to the first space, leaving for example
    // "approvals". Without a space, find gives npos, npos + 1 wraps to 0 and the whole line is
    // kept.
    std::string line;
    while (std::getline(in, line)) ops.push_back(line.substr(line.find(' ') + 1));
    return ops;
  }

  // Runs workspace_cli_review_approval for `id` through the frame.
  platform::InvokeAnswer review(const std::string& id = kId) {
    // The frame may refuse at once, in which case the answer sits in `immediate`, or hand back
    // work that blocking() runs to its end. Both paths are folded into one answer here, so tests
    // that care which was taken call the frame themselves.
    command::CommandFuture future = run_workspace_frame(FrameInputs{webview, cli}, review_approval_command(id, dialogs));
    if (future.immediate) return std::move(*future.immediate).to_answer();
    return future.blocking().to_answer();
  }

  // Declared first, so it is destroyed last, after the command state and the fakes that were set
  // up around it.
  CliFolder folder;
  std::shared_ptr<WorkspaceCli> cli = std::make_shared<WorkspaceCli>();
  std::shared_ptr<fakes::FakeWebview> webview = std::make_shared<fakes::FakeWebview>("main", std::string(kPage));
  std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
};

platform::InvokeAnswer error_of(const std::string& code) { return platform::InvokeAnswer::error_text(code); }

const std::string kApprovals = "approvals";
// These match what runs() yields once the first word is cut off, so they must keep the same
// wording as the section names in scenario().
const std::string kAllow = std::string("approval ") + kId + " allow";
const std::string kDeny = std::string("approval ") + kId + " deny";

TEST(ReviewApproval, AllowAndDenyReachTheProgramAfterTwoMatchingListings) {
  struct Case {
    MessageAnswer answer;
    // A reference is enough because kAllow and kDeny live at namespace scope and outlast the loop.
    const std::string& decision_run;
  };
  for (const Case& c : {Case{MessageAnswer::kYes, kAllow}, Case{MessageAnswer::kNo, kDeny}}) {
    SCOPED_TRACE(c.decision_run);
    Review r;
    // The callback runs while the dialog is open, before its answer is acted on. Other tests use
    // the same moment to swap the listing or the page.
    r.dialogs->push_message(c.answer, [&] { EXPECT_TRUE(r.cli->busy->load()) << "the flag is held while open"; });
    const platform::InvokeAnswer answer = r.review();
    EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::kOk);
    // The page gets the content of "data" alone, without the program's "ok" envelope.
    EXPECT_EQ(answer.json, "{\"responded\":true}");
    // One listing finds the record to show, the second confirms it after the user's answer, and
    // then the decision is sent.
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals, c.decision_run}));
    const std::string word = c.answer == MessageAnswer::kYes ? "allow" : "deny";
    // Three runs happened but one argument list is expected: the values seen here are those of the
    // last run, the decision.
    EXPECT_EQ(r.folder.values("arg"),
              (std::vector<std::string>{r.folder.executable().string(), "--config-dir",
                                        r.folder.config_dir().string(), "approval", kId, word}));
    EXPECT_EQ(r.folder.one("stdin"), "/dev/null");

    const auto shown = r.dialogs->messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Morvane · 本机操作审批");
    // The expected body is rebuilt from the record with the same functions the command uses. This
    // proves that the dialog shows this record in full, while the wording itself is not pinned
    // here.
    EXPECT_EQ(shown[0].body, approval_review_text(read_local_approval(approval_json()).value()).value().text());
    EXPECT_EQ(shown[0].level, platform::MessageLevel::kWarning);
    EXPECT_EQ(shown[0].yes_label, "允许这一次");
    EXPECT_EQ(shown[0].no_label, std::optional<std::string>("拒绝这一次"));
    EXPECT_EQ(shown[0].cancel_label, "取消");
    EXPECT_EQ(shown[0].parent, r.webview);
    EXPECT_FALSE(r.cli->busy->load());
  }
}

TEST(ReviewApproval, CancelOrClosingSendsNothing) {
  {
    Review r;
    r.dialogs->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(r.review().json, error_of("workspace_cli_cancelled").json);
    // A single listing: the second one is made only after a yes or no, so cancelling ends the work
    // right away.
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals}));
    EXPECT_FALSE(r.cli->busy->load());
  }
  {
    // No scripted step: the fake answers as a dialog closed by its window's
    // close control.
    Review r;
    EXPECT_EQ(r.review().json, error_of("workspace_cli_cancelled").json);
    EXPECT_EQ(r.dialogs->unscripted_calls(), 1u);
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals}));
  }
}

TEST(ReviewApproval, NotPendingAtTheFirstListingShowsNoDialog) {
  for (const std::string& text : {listing({}), listing({approval_json(kOtherId)})}) {
    Review r;
    r.set_listing(text);
    // A yes is queued although no dialog should open. If one did, the command would carry on
    // towards a decision, and both the call count and the run list would show it.
    r.dialogs->push_message(MessageAnswer::kYes);
    EXPECT_EQ(r.review().json, error_of("workspace_cli_approval_not_pending").json);
    EXPECT_EQ(r.dialogs->calls(), 0u);
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals}));
  }
}

TEST(ReviewApproval, ARecordGoneOrChangedWhileTheDialogIsOpenGetsNoDecision) {
  struct Case {
    const char* name;
    // Called from inside the dialog callback, so its result is what the second listing returns.
    std::function<Json()> second;  // the listing after the answer
    const char* want;
  };
  // Makes a function that returns the default record with one field replaced. The inner lambda
  // copies the field pointer and the value because it is called long after this outer call has
  // returned.
  const auto changed = [](const char* field, Json value) {
    return [field, value] {
      Json a = approval_json();
      a[field] = value;
      return Json::array({a});
    };
  };
  // An id that is missing from the second listing gives "not pending", while the same id with a
  // different field gives "changed". The last case needs a strict comparison: nlohmann's own ==
  // treats the integer 1 and the float 1.0 as equal, yet the dialog was shown for the former, so
  // the command must tell them apart.
  const Case cases[] = {
      {"gone", [] { return Json::array({approval_json(kOtherId)}); }, "workspace_cli_approval_not_pending"},
      {"queue empty", [] { return Json::array(); }, "workspace_cli_approval_not_pending"},
      {"runtime", changed("runtime", "codex"), "workspace_cli_approval_changed"},
      {"session_id", changed("session_id", "5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a49"), "workspace_cli_approval_changed"},
      {"expires_at", changed("expires_at", "2026-12-16T10:06:00Z"), "workspace_cli_approval_changed"},
      {"kind", changed("kind", "write"), "workspace_cli_approval_changed"},
      {"tool", changed("tool", "Write"), "workspace_cli_approval_changed"},
      {"tool removed", [] {
         // Dropping the member must count as a change too, not as a field with nothing to compare.
         Json a = approval_json();
         a.erase("tool");
         return Json::array({a});
       }, "workspace_cli_approval_changed"},
      {"input", changed("input", Json{{"command", "git push --force"}, {"flags", {1, 1.5, true}}}),
       "workspace_cli_approval_changed"},
      {"input 1 became 1.0", changed("input", Json{{"command", "git status"}, {"flags", {1.0, 1.5, true}}}),
       "workspace_cli_approval_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Review r;
    // The Json array from second() converts to the vector that listing() takes.
    r.dialogs->push_message(MessageAnswer::kYes, [&] { r.set_listing(listing(c.second())); });
    EXPECT_EQ(r.review().json, error_of(c.want).json);
    // The second listing ran and the yes was then discarded, since no decision follows it.
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals}));
    EXPECT_FALSE(r.cli->busy->load());
  }
  // The id itself cannot change under the same id; a record listed later
  // with the same content but other members order is the same record.
  Review r;
  r.dialogs->push_message(MessageAnswer::kYes, [&] {
    // Written by hand because nlohmann::json sorts object members by name when it dumps, so
    // listing() could not produce another order. The added "note" member was not in the first
    // listing and must not count as a change.
    r.set_listing(R"({"ok":true,"data":{"approvals":[{"input":{"flags":[1,1.5,true],"command":"git status"},)"
                  R"("tool":"Bash","kind":"shell","expires_at":"2026-12-16T10:05:00Z",)"
                  R"("session_id":"5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48","runtime":"claude","id":")" +
                  std::string(kId) + R"(","note":"new"}]}})");
  });
  EXPECT_EQ(r.review().json, "{\"responded\":true}");
  EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals, kAllow}));
}

// The counterpart to the 1 and 1.0 case: -0.0 and 0.0 print differently and have different bits,
// but compare equal as floats. Comparing dumped text would wrongly report a change. The sign flips
// in both directions, once in a member and once inside an array.
TEST(ReviewApproval, AZeroWhoseSignFlipsIsTheSameNumber) {
  const auto with_input = [](const char* input) {
    Json a = approval_json();
    a["input"] = Json::parse(input);
    return a;
  };
  Review r;
  r.set_listing(listing({with_input(R"({"offset":-0.0,"scale":[0.0,1]})")}));
  r.dialogs->push_message(MessageAnswer::kYes, [&] {
    r.set_listing(listing({with_input(R"({"offset":0.0,"scale":[-0.0,1]})")}));
  });
  EXPECT_EQ(r.review().json, "{\"responded\":true}");
  EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals, kAllow}));
}

TEST(ReviewApproval, ASecondListingThatFailsAnswersItsCode) {
  Review r;
  // The first listing has already succeeded when this rewrites the scenario, so the exit code 3
  // hits the second one. The user's yes is then lost and the listing's own error code is answered.
  r.dialogs->push_message(MessageAnswer::kYes, [&] { r.scenario("exit=3\n"); });
  EXPECT_EQ(r.review().json, error_of("workspace_cli_approvals_unavailable").json);
  EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals}));
}

TEST(ReviewApproval, LeavingTheOriginStopsTheReview) {
  {
    // During the first listing: no dialog, no second listing.
    // The listing waits for the test's go-ahead, given once the page has gone.
    Review r;
    r.scenario("wait_file=go\n");
    // review() blocks the test's thread until the command is done, so the page has to be changed
    // from a second one.
    std::thread navigate([&] {
      // Waiting for a recorded run makes sure the listing has started. Changing the page earlier
      // could get the command refused before it ran anything, which is a different case.
      workspace_cli_test::eventually([&] { return r.folder.runs() >= 1; }, std::chrono::seconds(60));
      // Must come before the "go" file is written. The other way round, the listing could finish
      // while the old page was still showing and the dialog would open.
      r.webview->set_url(std::string(kForeignPage));
      r.folder.file("go", "");
    });
    r.dialogs->push_message(MessageAnswer::kYes);
    const auto answer = r.review();
    navigate.join();
    EXPECT_EQ(answer.json, error_of("workspace_cli_origin_denied").json);
    EXPECT_EQ(r.dialogs->calls(), 0u);
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals}));
  }
  for (const std::optional<std::string>& url : {std::optional<std::string>(kForeignPage), std::optional<std::string>()}) {
    // While the dialog is open (another page, or the window gone): the
    // answer is dropped.
    Review r;
    r.dialogs->push_message(MessageAnswer::kYes, [&] { r.webview->set_url(url); });
    EXPECT_EQ(r.review().json, error_of("workspace_cli_origin_denied").json);
    // The page is checked again right after the dialog, before the second listing, so one run is
    // all that happens.
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals}));
    EXPECT_FALSE(r.cli->busy->load());
  }
}

TEST(ReviewApproval, TooLargeOrRefusedIdShowsNothing) {
  {
    Review r;
    Json big = approval_json();
    big["input"] = std::string(16384 - 1, 'x');  // 16,385 bytes with its quotes
    r.set_listing(listing({big}));
    EXPECT_EQ(r.review().json, error_of("workspace_cli_approval_too_large").json);
    EXPECT_EQ(r.dialogs->calls(), 0u);
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals}));
  }
  {
    Review r;
    Json big = approval_json();
    // 16,382 characters and two quotes make 16,384 bytes, the largest input that is still shown.
    // The block above is one byte over it.
    big["input"] = std::string(16384 - 2, 'x');
    r.set_listing(listing({big}));
    r.dialogs->push_message(MessageAnswer::kNo);
    EXPECT_EQ(r.review().json, "{\"responded\":true}");
  }
  {
    // The id check comes before the copy and the busy flag.
    Review r;
    // Holding the flag makes the order of the checks visible: a bad id still gets the invalid
    // code, and the good id afterwards gets the busy one.
    auto held = acquire_busy_guard(r.cli->busy);
    ASSERT_TRUE(held.ok());
    // The first is kId in upper case. The second differs from kId in one digit, the c that starts
    // the fourth group, where a standard UUID has 8, 9, a or b.
    for (const char* id : {"0B9C6F3E-2A41-4D7B-9E15-7C3A2F8D6B10", "0b9c6f3e-2a41-4d7b-ce15-7c3a2f8d6b10", ""}) {
      EXPECT_EQ(r.review(id).json, error_of("workspace_cli_invalid_approval").json);
    }
    EXPECT_EQ(r.review().json, error_of("workspace_cli_busy").json);
    EXPECT_EQ(r.folder.runs(), 0);
  }
}

TEST(ReviewApproval, OtherCommandsAreBusyWhileTheDialogIsOpen) {
  Review r;
  r.dialogs->push_message(MessageAnswer::kYes, [&] {
    // The two commands report busy at different points. Status returns a future and the refusal
    // comes out of blocking(), while the approvals list is refused by the frame itself as an
    // immediate answer.
    command::CommandFuture status = run_workspace_frame(FrameInputs{r.webview, r.cli}, status_command());
    // Inside a lambda a failed ASSERT leaves the lambda alone, so the review goes on and the
    // checks after it still run.
    ASSERT_FALSE(status.immediate.has_value());
    EXPECT_EQ(status.blocking().to_answer().json, error_of("workspace_cli_busy").json);
    command::CommandFuture list = run_workspace_frame(FrameInputs{r.webview, r.cli}, approvals_command());
    ASSERT_TRUE(list.immediate.has_value());
    EXPECT_EQ(std::move(*list.immediate).to_answer().json, error_of("workspace_cli_busy").json);
  });
  EXPECT_EQ(r.review().json, "{\"responded\":true}");
  command::CommandFuture list = run_workspace_frame(FrameInputs{r.webview, r.cli}, approvals_command());
  // No immediate answer this time, which shows that the finished review released the flag.
  ASSERT_FALSE(list.immediate.has_value());
  EXPECT_EQ(list.blocking().to_answer().kind, platform::InvokeAnswer::Kind::kOk);
}

TEST(ApprovalsCommand, AnswersTheSummariesInTheProgramsOrder) {
  Review r;
  command::CommandFuture future = run_workspace_frame(FrameInputs{r.webview, r.cli}, approvals_command());
  ASSERT_FALSE(future.immediate.has_value());
  // The flag is already up before blocking() is called, so a second command cannot slip in
  // between.
  EXPECT_TRUE(r.cli->busy->load()) << "the flag is taken in the task";
  const auto answer = future.blocking().to_answer();
  EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::kOk);
  // Compared as exact text, which fixes the member order as well. The summaries leave out kind,
  // tool and input; those are read when a record is reviewed.
  EXPECT_EQ(answer.json,
            std::string(R"([{"id":")") + kOtherId +
                R"(","runtime":"claude","session_id":"5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48","expires_at":"2026-12-16T10:05:00Z"},)"
                R"({"id":")" + kId +
                R"(","runtime":"claude","session_id":"5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48","expires_at":"2026-12-16T10:05:00Z"}])");
  EXPECT_FALSE(r.cli->busy->load());

  r.set_listing(listing({}));
  future = run_workspace_frame(FrameInputs{r.webview, r.cli}, approvals_command());
  EXPECT_EQ(future.blocking().to_answer().json, "[]");
  EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals}));
  EXPECT_EQ(r.folder.values("arg"), (std::vector<std::string>{r.folder.executable().string(), "--config-dir",
                                                              r.folder.config_dir().string(), "approvals"}));
}

TEST(ListLocalApprovals, PassesOnTheRunnersCodesAndChecksTheOutput) {
  struct Case {
    const char* name;
    std::string section;
    std::string file;
    // Null means the listing must succeed; otherwise this is the expected error code.
    const char* want;
  };
  const std::string valid = listing({approval_json()});
  // Output of 65,536 bytes passes and one byte more is refused. With exit code 1, text that is not
  // JSON still gives the invalid-output code, so the output is parsed before the exit code is
  // judged. An "error" member fails the listing even when it is null. The repeated "path" must be
  // refused as well: a default nlohmann parse would quietly keep one of the two values, and the
  // dialog could not show both.
  const Case cases[] = {
      {"65,536 bytes", "stdout_pad=65536\n", valid, nullptr},
      {"65,537 bytes", "stdout_pad=65537\n", valid, "workspace_cli_output_limit"},
      {"not JSON with exit 1", "exit=1\n", "Error: not initialised", "workspace_cli_invalid_output"},
      {"valid with exit 1", "exit=1\n", valid, "workspace_cli_approvals_unavailable"},
      {"error null", "", R"({"ok":true,"error":null,"data":{"approvals":[]}})", "workspace_cli_approvals_unavailable"},
      {"repeated member name in the input", "",
       std::string(R"({"ok":true,"data":{"approvals":[{"id":")") + kId +
           R"(","runtime":"pi","session_id":"5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48","expires_at":"1",)"
           R"("kind":"k","input":{"path":"/tmp/a","path":"/etc/passwd"}}]}})",
       "workspace_cli_invalid_output"},
      {"too slow", "delay_ms=10000\n", valid, kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Review r;
    r.set_listing(c.file);
    r.scenario(c.section);
    auto guard = acquire_busy_guard(r.cli->busy);
    ASSERT_TRUE(guard.ok());
    // One second from the fake's start for the case of the limit (it answers
    // after ten); a limit a busy machine keeps for the others.
    RunTiming timing;
    timing.deadline = std::chrono::seconds(60);
    std::shared_ptr<workspace_cli_test::StartedMarkClock> clock;
    // The null check comes first because a string_view must not be built from a null pointer. The
    // wrapper also makes this compare the text and not the address.
    if (c.want != nullptr && std::string_view(c.want) == kTimeout) {
      timing.deadline = std::chrono::milliseconds(1000);
      clock = std::make_shared<workspace_cli_test::StartedMarkClock>([&r] { return r.folder.runs() >= 1; });
      timing.clock = workspace_cli_test::StartedMarkClock::of(clock);
    }
    // The guard is moved in, so from here on releasing the flag is up to the call and not the
    // test.
    const auto listed = list_local_approvals(*r.cli, std::move(guard).value(), timing);
    if (c.want) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error(), c.want);
    } else {
      ASSERT_TRUE(listed.ok()) << listed.error();
      EXPECT_EQ(listed->size(), 1u);
    }
    // Polled instead of read once, because the flag may come down a little after the call has
    // returned.
    EXPECT_TRUE(workspace_cli_test::eventually([&] { return !r.cli->busy->load(); }, std::chrono::seconds(10)));
  }
}

TEST(ListLocalApprovals, NeedsTheProgramAndItsFolder) {
  Review r;
  // Each copy lacks exactly one setting, so each error code is tied to one cause.
  WorkspaceCli no_program = *r.cli;
  no_program.executable.reset();
  WorkspaceCli no_folder = *r.cli;
  no_folder.config_dir.reset();
  for (const auto& [cli, want] : {std::pair{&no_program, "workspace_cli_unavailable"},
                                  std::pair{&no_folder, "workspace_cli_config_unavailable"}}) {
    auto guard = acquire_busy_guard(r.cli->busy);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(list_local_approvals(*cli, std::move(guard).value()).error(), want);
    EXPECT_FALSE(r.cli->busy->load()) << "the guard is released at once";
    // The first guard was used up by the listing call. Getting a second one also shows that the
    // flag can really be taken again.
    auto again = acquire_busy_guard(r.cli->busy);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(respond_to_approval(*cli, kId, "allow", std::move(again).value()).error(), want);
    EXPECT_FALSE(r.cli->busy->load());
  }
  EXPECT_EQ(r.folder.runs(), 0);
}

TEST(RespondToApproval, ChecksTheIdAndWordBeforeRunningAnything) {
  Review r;
  struct Case {
    const char* id;
    const char* word;
  };
  // The word must be exactly "allow" or "deny": other letter case, spaces around it and synonyms
  // are refused, as is an id in upper case or an empty one.
  const Case refused[] = {
      {kId, "allow "}, {kId, "Allow"}, {kId, "DENY"}, {kId, "approve"}, {kId, ""}, {kId, " deny"},
      {"0B9C6F3E-2A41-4D7B-9E15-7C3A2F8D6B10", "allow"}, {"", "deny"},
  };
  WorkspaceCli no_program = *r.cli;
  no_program.executable.reset();
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.word);
    // Running each case without an executable as well shows that the arguments are checked first.
    // Otherwise the second pass would answer workspace_cli_unavailable.
    for (const WorkspaceCli* cli : {r.cli.get(), &no_program}) {
      auto guard = acquire_busy_guard(r.cli->busy);
      ASSERT_TRUE(guard.ok());
      EXPECT_EQ(respond_to_approval(*cli, c.id, c.word, std::move(guard).value()).error(),
                "workspace_cli_invalid_approval");
      EXPECT_FALSE(r.cli->busy->load());
    }
  }
  EXPECT_EQ(r.folder.runs(), 0);
}

TEST(RespondToApproval, OnlyAConfirmedDecisionIsResponded) {
  struct Case {
    const char* name;
    std::string answer;
    const char* want;
  };
  // Success needs "responded" to be true. False, absent or replaced by an error all give the same
  // failure code, and output that cannot be parsed has its own.
  const Case cases[] = {
      {"confirmed", kResponded, nullptr},
      {"responded false", R"({"ok":true,"data":{"responded":false}})", "workspace_cli_approval_failed"},
      {"responded absent", R"({"ok":true,"data":{}})", "workspace_cli_approval_failed"},
      {"error present", R"({"ok":false,"error":{"id":"approval_expired"}})", "workspace_cli_approval_failed"},
      {"not JSON", "done", "workspace_cli_invalid_output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Review r;
    r.scenario("", c.answer);
    auto guard = acquire_busy_guard(r.cli->busy);
    ASSERT_TRUE(guard.ok());
    const auto response = respond_to_approval(*r.cli, kId, "deny", std::move(guard).value());
    if (c.want) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error(), c.want);
    } else {
      ASSERT_TRUE(response.ok()) << response.error();
      EXPECT_TRUE(response->responded);
    }
    // No listing precedes the decision: comparing the record before and after the dialog is the
    // work of the review command, not of this function.
    EXPECT_EQ(r.runs(), (std::vector<std::string>{kDeny}));
  }
}

TEST(ReviewApprovalBody, ReadsTheIdArgumentAndTheRegisteredDialogs) {
  Review r;
  platform::StateRegistry registry;
  registry.manage(r.cli);
  // Registered under the interface type instead of the fake's own, so that a lookup of
  // platform::DialogService finds it.
  registry.manage<platform::DialogService>(r.dialogs);
  command::CarriedCall carried{platform::InvokeMessage{}, {}};
  // Refers to the message inside `carried`, so each payload set later through it is seen by the
  // run that gets a pointer to `carried`.
  platform::InvokeMessage& message = *carried.message;
  message.webview = r.webview;
  message.command = "workspace_cli_review_approval";
  message.state = &registry;
  // Starts the command from its table row, so that the id is read from the payload and the state
  // from the registry instead of being passed in as in review().
  const auto run_with = [&](Json payload) {
    message.payload = platform::Payload(std::move(payload));
    command::CommandRun run(kApprovalRows[1], &carried);
    command::CommandFuture future = run.start();
    if (future.immediate) return std::move(*future.immediate).to_answer();
    return future.blocking().to_answer();
  };
  EXPECT_EQ(run_with(Json::object()).json,
            error_of("invalid args `id` for command `workspace_cli_review_approval`: command "
                     "workspace_cli_review_approval missing required key id")
                .json);
  // An id of the wrong type is refused too; the kind of answer is checked here but not its
  // wording.
  EXPECT_EQ(run_with(Json{{"id", 5}}).kind, platform::InvokeAnswer::Kind::kError);
  // Both refusals came before any listing, so the three runs expected at the end belong to the
  // last call alone.
  EXPECT_EQ(r.folder.runs(), 0);
  r.dialogs->push_message(MessageAnswer::kYes);
  EXPECT_EQ(run_with(Json{{"id", kId}}).json, "{\"responded\":true}");
  EXPECT_EQ(r.runs(), (std::vector<std::string>{kApprovals, kApprovals, kAllow}));
}

}  // namespace
}  // namespace workspace_cli
