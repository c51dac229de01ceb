/*
 * Takes a configure request through its whole course against a scripted program and fake dialogs:
 * the status is read, the user is asked, the page is checked again and only then is the draft
 * merged. The ConfigureFlow tests hand a ConfigureWork straight to the blocking half, whereas the
 * ConfigureCommand tests send a message through the command's row, so that argument reading,
 * validation and the busy flag take part. FlowFixture holds the page, the dialogs and the
 * WorkspaceCli they share. A dialog answer has to be queued before the run, because the blocking
 * half asks for it on the same thread.
 */
#include "workspace_cli/import/configure.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/state_registry.h"
#include "workspace_cli/import/commands.h"
#include "workspace_cli/import/import_flow_fixture.h"

namespace workspace_cli {
namespace {

using platform::MessageAnswer;
using workspace_cli_test::FlowFixture;
using workspace_cli_test::kEnvironmentLines;
using workspace_cli_test::kForeignPage;

// The U+2029 in the first model lets a test tell the two outputs apart: escaped in the dialog,
// unchanged in the program's input.
ConfigureDraft sample_draft() {
  return ConfigureDraft{{{"a", "https://a.example/v1", "model\u2029one"}, {"b", "http://127.0.0.1:8080", "m2"}},
                        std::vector<std::string>{"/opt/plugins/p"}};
}

std::string code_of(const base::Result<WorkspaceStatus>& got) { return got.ok() ? "<ok>" : got.error(); }

// Takes the busy guard as the frame would before handing over, so the flag is set from here until
// the work lets go of it.
ConfigureWork work_for(FlowFixture& f, ConfigureDraft draft) {
  ConfigureWork work;
  work.caller = f.caller();
  work.cli = f.cli;
  work.draft = std::move(draft);
  work.guard = f.guard();
  return work;
}

TEST(ConfigureFlow, MergesTheDraftAfterConsent) {
  FlowFixture f;
  f.dialogs->push_message(MessageAnswer::kYes);
  auto got = workspace_cli_configure_blocking(work_for(f, sample_draft()));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(f.dialogs->messages().size(), 1u);
  const auto consent = f.dialogs->messages()[0];
  EXPECT_EQ(consent.title, "Morvane · 修改本机配置");
  EXPECT_EQ(consent.yes_label, "保存本机配置");
  EXPECT_EQ(consent.cancel_label, "取消");
  EXPECT_EQ(consent.parent, f.page);
  EXPECT_EQ(consent.body, std::string(kEnvironmentLines) +
                              "端点：a · model\\u{2029}one · https://a.example/v1\n"
                              "端点：b · m2 · http://127.0.0.1:8080\n"
                              "插件：/opt/plugins/p\n"
                              "\n" +
                              kConfigureConsentClosing);
  // The status comes first because the consent text needs the environment's lines; the merge
  // follows only after the answer.
  EXPECT_EQ(f.operations(), (std::vector<std::string>{"workspace status", "workspace configure --merge"}));
  EXPECT_EQ(f.folder.stdin_bytes(),
            "{\"endpoints\":[{\"base_url\":\"https://a.example/v1\",\"model\":\"model\u2029one\",\"name\":\"a\"},"
            "{\"base_url\":\"http://127.0.0.1:8080\",\"model\":\"m2\",\"name\":\"b\"}],"
            "\"plugins\":[\"/opt/plugins/p\"]}");
  ASSERT_EQ(got->endpoints.size(), 2u);
  EXPECT_EQ(got->endpoints[1].base_origin, "http://127.0.0.1:8080");
  // The blocking half has given up the guard by the time it returns.
  EXPECT_FALSE(f.cli.busy->load());
}

TEST(ConfigureFlow, PluginLinesAndTheEmptyDraft) {
  struct Case {
    const char* name;
    ConfigureDraft draft;
    const char* lines;
    const char* input;
  };
  // Each row pairs what the user is told with what the program receives, so the two cannot drift
  // apart. An empty draft is still asked about and still merged.
  const Case cases[] = {
      {.name = "plugins absent", .draft = {}, .lines = "插件：保留本机 CLI 当前列表（未提供新增引用）\n",
       .input = R"({"endpoints":[]})"},
      {.name = "plugins empty", .draft = {{}, std::vector<std::string>{}},
       .lines = "插件：保留本机 CLI 当前列表（无新增引用）\n", .input = R"({"endpoints":[],"plugins":[]})"},
      {.name = "two plugins", .draft = {{}, std::vector<std::string>{"/p/1", "/p/2"}},
       .lines = "插件：/p/1\n插件：/p/2\n", .input = R"({"endpoints":[],"plugins":["/p/1","/p/2"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so message 0 and the recorded input belong to this row alone.
    FlowFixture f;
    f.dialogs->push_message(MessageAnswer::kYes);
    auto got = workspace_cli_configure_blocking(work_for(f, c.draft));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(f.dialogs->messages().at(0).body,
              std::string(kEnvironmentLines) + c.lines + "\n" + kConfigureConsentClosing);
    EXPECT_EQ(f.folder.stdin_bytes(), c.input);
  }
}

TEST(ConfigureFlow, NothingIsMergedWithoutConsentOnAnAllowedPage) {
  {
    SCOPED_TRACE("cancelled");
    FlowFixture f;
    f.dialogs->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(code_of(workspace_cli_configure_blocking(work_for(f, sample_draft()))), "workspace_cli_cancelled");
    // Reading the status needs no consent, so it has run; the merge has not.
    EXPECT_EQ(f.operations(), std::vector<std::string>{"workspace status"});
    EXPECT_FALSE(f.cli.busy->load());
  }
  {
    SCOPED_TRACE("page left while the dialog was open");
    FlowFixture f;
    // The callback moves the page to a foreign url while the dialog is open. The user's yes must
    // not count then, so the origin has to be checked again after the answer.
    f.dialogs->push_message(MessageAnswer::kYes, [&f] { f.page->set_url(kForeignPage); });
    EXPECT_EQ(code_of(workspace_cli_configure_blocking(work_for(f, sample_draft()))),
              "workspace_cli_origin_denied");
    EXPECT_EQ(f.operations(), std::vector<std::string>{"workspace status"});
  }
  {
    SCOPED_TRACE("connector active");
    FlowFixture f;
    // An active connector stops the work before it starts the program or opens a dialog, hence the
    // two zero counts below.
    f.set_connector_active();
    EXPECT_EQ(code_of(workspace_cli_configure_blocking(work_for(f, sample_draft()))),
              "workspace_cli_connector_running");
    EXPECT_EQ(f.operations().size(), 0u);
    EXPECT_EQ(f.dialogs->calls(), 0u);
  }
  {
    SCOPED_TRACE("not initialised");
    FlowFixture f;
    // The program reports its failure in the JSON as well as by the exit code, and the id in it
    // becomes the command's own code. No answer is queued, since no dialog may open.
    f.folder.file("status.json", R"({"ok":false,"error":{"id":"workspace_not_initialized"}})");
    f.folder.scenario("[workspace status]\nstdout_file=status.json\nexit=1\n");
    EXPECT_EQ(code_of(workspace_cli_configure_blocking(work_for(f, sample_draft()))),
              "workspace_cli_not_initialized");
    EXPECT_EQ(f.dialogs->calls(), 0u);
  }
}

TEST(ConfigureFlow, ReleasesItsPartsInOrder) {
  FlowFixture f;
  ConfigureWork work = work_for(f, sample_draft());
  // Weak pointers watch the parts without owning them, so an expired one proves that the release
  // dropped the last owner.
  std::weak_ptr<BusyGuard> guard = work.guard;
  std::weak_ptr<platform::WebviewRef> window = work.caller.window;
  // Counted while `work` still holds its copy of the connector, which is why the count must be one
  // lower afterwards.
  const long connector_uses = f.cli.connector.use_count();
  release_configure_work(work);
  EXPECT_TRUE(guard.expired());
  EXPECT_FALSE(f.cli.busy->load());
  EXPECT_EQ(f.cli.connector.use_count(), connector_uses - 1);
  EXPECT_TRUE(work.draft.endpoints.empty());
  EXPECT_FALSE(work.caller.window);
  EXPECT_FALSE(window.expired()) << "the test's own page reference remains";
}

// A configure call as the dispatch hands it over.
struct Call {
  // The WorkspaceCli is copied, but the copy shares the busy flag with the fixture's. A guard
  // taken through the fixture therefore blocks this call too.
  explicit Call(FlowFixture& f, nlohmann::json payload) : state(std::make_shared<WorkspaceCli>(f.cli)) {
    registry.manage(state);
    // Handed over as the interface pointer, so the fake is managed as a DialogService and not as
    // its own class.
    registry.manage(std::static_pointer_cast<platform::DialogService>(f.dialogs));
    message.webview = f.page;
    message.command = "workspace_cli_configure";
    message.payload = platform::Payload(std::move(payload));
    message.state = &registry;
  }
  // Starts the command from its row, then settles it on this thread. The answer is moved out, so a
  // Call is good for one answer.
  std::string answer() {
    command::CommandRun run(kConfigureRows[0], &carried);
    command::CommandFuture future = run.start();
    if (future.immediate) return std::move(*future.immediate).to_answer().json;
    return future.blocking().to_answer().json;
  }
  std::shared_ptr<WorkspaceCli> state;
  platform::StateRegistry registry;
  command::CarriedCall carried{platform::InvokeMessage{}, {}};
  // Refers into `carried` and so has to be declared after it.
  platform::InvokeMessage& message = *carried.message;
  // `message` is a view of this call's own carried message.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

std::string error_json(const std::string& text) { return platform::InvokeAnswer::error_text(text).json; }

TEST(ConfigureCommand, RefusalsBeforeTheBusyFlag) {
  FlowFixture f;
  // Stays held to the end: a call that got past its other checks would answer busy, so any other
  // code shows a check that ran earlier.
  auto held = f.guard();  // another command holds the flag
  ASSERT_TRUE(held);
  EXPECT_EQ(Call(f, nlohmann::json::parse(R"({"draft":null})")).answer(),
            error_json("invalid args `draft` for command `workspace_cli_configure`: invalid type: null, expected "
                       "struct ConfigureDraft"));
  EXPECT_EQ(Call(f, nlohmann::json::object()).answer(),
            error_json("invalid args `draft` for command `workspace_cli_configure`: command "
                       "workspace_cli_configure missing required key draft"));
  nlohmann::json seventeen = nlohmann::json::array();
  // Three strings in braces make a JSON array, the array form of an endpoint. Seventeen is one
  // more than the limit, and the names differ so that only the count is wrong.
  for (int i = 0; i < 17; ++i) seventeen.push_back({"e" + std::to_string(i), "https://a.example", "m"});
  EXPECT_EQ(Call(f, {{"draft", {{"endpoints", seventeen}}}}).answer(), error_json("workspace_cli_invalid_config"));
  // Both endpoints are named "a"; the draft itself is in array form with plugins left out.
  EXPECT_EQ(Call(f, nlohmann::json::parse(R"({"draft":[[["a","https://a.example","m"],["a","https://b.example","n"]]]})"))
                .answer(),
            error_json("workspace_cli_invalid_config"));
  // A valid draft at last, so the held flag is what refuses it.
  EXPECT_EQ(Call(f, nlohmann::json::parse(R"({"draft":{"endpoints":[]}})")).answer(), error_json("workspace_cli_busy"));
  f.page->set_url(kForeignPage);
  // The same oversized draft that gave invalid_config above now gives the origin code, so the
  // origin is judged before the draft.
  EXPECT_EQ(Call(f, {{"draft", {{"endpoints", seventeen}}}}).answer(), error_json("workspace_cli_origin_denied"));
  EXPECT_EQ(f.dialogs->calls(), 0u);
  EXPECT_EQ(f.operations().size(), 0u);
  EXPECT_TRUE(f.cli.busy->load()) << "the holder was disturbed";
}

TEST(ConfigureCommand, AcceptedFromTheBody) {
  FlowFixture f;
  f.dialogs->push_message(MessageAnswer::kYes);
  const std::string answer =
      Call(f, nlohmann::json::parse(R"({"draft":{"endpoints":[["a","https://a.example","m"]],"plugins":null}})"))
          .answer();
  // The answer lists name, model and base_origin, while the program's input below has its members
  // sorted and carries the base url.
  EXPECT_NE(answer.find(R"("endpoints":[{"name":"a","model":"m","base_origin":"https://a.example")"),
            std::string::npos)
      << answer;
  // The null plugin list leaves no `plugins` member in what the program reads.
  EXPECT_EQ(f.folder.stdin_bytes(), R"({"endpoints":[{"base_url":"https://a.example","model":"m","name":"a"}]})");
  EXPECT_FALSE(f.cli.busy->load());
}

}  // namespace
}  // namespace workspace_cli
