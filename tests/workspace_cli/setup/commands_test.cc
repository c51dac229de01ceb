/*
 * Drives the init, link, unlink and allow commands from the call message to the JSON answer, with
 * scripted dialogs and a fake program. Each call gets its own registry and window, while the
 * fixture's CLI state, dialogs and folder are shared by the calls of one test. Dialog answers are
 * queued before the call, and a hook on an answer changes the world while that dialog is open. The
 * tests then compare the answer, the dialogs shown and the program runs found in the history file.
 * Together these show at which step a command stopped and that it ran nothing after it.
 */
#include "workspace_cli/setup/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "fakes/temp_folder.h"
#include "platform/state_registry.h"
#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/setup/flows.h"

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using platform::MessageAnswer;
using workspace_cli_test::CliFolder;

// The commands accept a call from this page; from the foreign one below they answer kOriginDenied.
constexpr char kHostedPage[] = "https://morvane.example/workspace";
constexpr char kForeignPage[] = "https://elsewhere.example/";
// 43 characters, 30 of them the same letter, so a search for "KKKK" also finds a piece of the
// token and not just the whole.
const std::string kToken = "secret-" + std::string(30, 'K') + "-token";

// The parts are joined without JSON escaping, so neither text may hold a quote or a backslash.
// Markers such as @ROOT@ pass through unchanged, which the init answer relies on.
std::string status_answer(const std::string& root, const std::string& name, bool linked = false) {
  return R"({"ok":true,"data":{"version":1,"id":"ws-1","name":")" + name + R"(","root":")" + root +
         R"(","allowed_capabilities":[],"linked":)" + (linked ? "true" : "false") + "}}";
}

// One call of a command as the dispatch hands it over.
struct Call {
  // A null `cli` or `dialogs` leaves that service unregistered, which is how the test of a missing
  // dialog service is set up.
  Call(const std::string& command, nlohmann::json args, std::shared_ptr<WorkspaceCli> cli,
       std::shared_ptr<fakes::FakeDialogs> dialogs, const char* url = kHostedPage)
      : webview(std::make_shared<fakes::FakeWebview>("main", std::string(url))) {
    if (cli) registry.manage(std::move(cli));
    if (dialogs) registry.manage<platform::DialogService>(std::move(dialogs));
    message.webview = webview;
    message.command = command;
    message.payload = platform::Payload(std::move(args));
    // A raw pointer to this object's own registry, so the Call has to outlive the run. A copy
    // would still point at the original's registry.
    message.state = &registry;
  }
  platform::StateRegistry registry;
  std::shared_ptr<fakes::FakeWebview> webview;
  command::CarriedCall carried{platform::InvokeMessage{}, {}};
  // Members are initialised in the order they are declared, so this has to stand after `carried`,
  // whose message it binds to.
  platform::InvokeMessage& message = *carried.message;
  // `message` is a view of this call's own carried message.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// A command's body, of a plain run or of its row's argument run, as the
// row runs it.
struct Body {
  // Takes a body that expects the plain run as well as one whose own run type is built from it.
  // `if constexpr` compiles just the branch that fits. The constructor is implicit so that the
  // test tables can name the body function directly.
  template <class Run>
  Body(command::CommandFuture (*body)(const Run&))  // NOLINT(google-explicit-constructor)
      : run([body](const command::CommandRun& r) {
          if constexpr (std::is_same_v<Run, command::CommandRun>) {
            return body(r);
          } else {
            return body(Run(r));
          }
        }) {}
  command::CommandBody run;
};

struct Outcome {
  // True when the command answered from its start, without the blocking part. Refusals made before
  // any dialog or program run are told apart by this.
  bool immediate = false;
  platform::InvokeAnswer answer;
};

// The run of `command`'s row.
Outcome run_body(const std::string& command, Body body, Call& call) {
  const command::CommandRow* row = nullptr;
  // Both tables are searched by name. The row found gives the run its description, but the body
  // that runs is the one the test passed in.
  for (const command::CommandRow& r : kSetupRows) row = r.name == command ? &r : row;
  for (const command::CommandRow& r : kAllowRows) row = r.name == command ? &r : row;
  EXPECT_NE(row, nullptr) << command;
  // The failure is already recorded by the EXPECT; returning here avoids reading through the null
  // row below.
  if (row == nullptr) return {};
  command::CommandRun run(*row, body.run, &call.carried);
  command::CommandFuture future = run.start();
  if (future.immediate) return {true, std::move(*future.immediate).to_answer()};
  // Carries out the rest of the command on the calling thread, including dialogs and program runs,
  // so their effects can be checked as soon as this returns.
  return {false, future.blocking().to_answer()};
}

// The expected answer goes through the same encoding as a real error, so the tests can compare
// whole JSON texts.
std::string code(const std::string& c) { return platform::InvokeAnswer::error_text(c).json; }

// The fake's history: one block per run, its operation and its lines.
struct Run {
  // The command line after the program's own options, for example "workspace status".
  std::string operation;
  std::vector<std::pair<std::string, std::string>> lines;
};
// A missing history file gives an empty list, so a test in which nothing ran needs no special
// case.
std::vector<Run> history(const CliFolder& f) {
  std::vector<Run> runs;
  std::ifstream in(f.config_dir() / "fake-history.txt");
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first '=' only, so a value may contain more of them. Lines without one are
    // skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // A "run" line opens a new block and the lines up to the next one belong to it; lines before
    // the first have no block and are dropped.
    if (key == "run") {
      runs.push_back(Run{value, {}});
    } else if (!runs.empty()) {
      runs.back().lines.emplace_back(std::move(key), std::move(value));
    }
  }
  return runs;
}
// Keeps the order of the runs and repeats, so comparing whole lists also catches an extra or a
// misplaced run.
std::vector<std::string> operations(const CliFolder& f) {
  std::vector<std::string> out;
  for (const auto& r : history(f)) out.push_back(r.operation);
  return out;
}

// Sets up a workspace folder, a fake program that answers for it and a CLI state that points at
// both. A test changes a part of this before its call to bring about a refusal.
class ConsentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_->executable = folder_.executable();
    cli_->config_dir = folder_.config_dir();
    fs::create_directories(base_ / "ws");
    folder_.file("status.json", status_answer((base_ / "ws").string(), "家"));
    folder_.file("linked.json", status_answer((base_ / "ws").string(), "家", true));
    // A template: the fake fills in the root and name of the init run, as the command refuses an
    // answer that describes another workspace.
    folder_.file("init.json", status_answer("@ROOT@", "@NAME@"));
    // The first line is the answer for runs that match no section, here the status, unlink and
    // allow runs. Link and init have answers of their own.
    folder_.scenario(
        "stdout_file=status.json\n"
        "[workspace link *]\nstdout_file=linked.json\n"
        "[workspace init *]\nstdout_file=init.json\nstdout_subst=1\n");
  }
  // Makes a new window and registry for each call, while the busy flag, the connector status and
  // the dialog queue carry over from one call to the next.
  Outcome call(const std::string& command, Body body, nlohmann::json args, const char* url = kHostedPage) {
    Call c(command, std::move(args), cli_, dialogs_, url);
    // Runs before the command, so that a dialog hook already finds this call's window.
    if (on_call_) on_call_(c);
    return run_body(command, body, c);
  }
  void set_connector_active() {
    // The lock is held until this helper returns, so it is free again when a command looks at the
    // status.
    auto locked = cli_->connector->status->lock();
    ASSERT_TRUE(locked.has_value());
    (*locked)->active = true;
  }
  // Navigates the window of the current call away while a dialog is open.
  fakes::FakeDialogs::Hook navigate_away() {
    // The window is looked up when the dialog opens, not when the hook is made. The hook can
    // therefore be queued before the call whose window it changes.
    return [this] { current_window_->set_url(std::string(kForeignPage)); };
  }

  CliFolder folder_;
  fakes::TempFolder base_folder_{"consent_cmd_test"};
  // Initialised from `base_folder_`, which therefore has to be declared before it.
  const fs::path base_ = base_folder_.path();
  std::shared_ptr<WorkspaceCli> cli_ = std::make_shared<WorkspaceCli>();
  std::shared_ptr<fakes::FakeDialogs> dialogs_ = std::make_shared<fakes::FakeDialogs>();
  std::function<void(Call&)> on_call_ = [this](Call& c) { current_window_ = c.webview; };
  // A shared owner, so the window can still be compared with a dialog's parent after its Call is
  // gone.
  std::shared_ptr<fakes::FakeWebview> current_window_;
};

TEST_F(ConsentCommands, RefusalsInTheTaskWinInOrder) {
  struct Case {
    const char* name;
    Body body;
    nlohmann::json args;
    const char* url;
    bool no_program;
    bool no_folder;
    bool busy;
    std::string expected;
  };
  // The good and the bad link differ only in the id, so kInvalidLink in the bad one's cases comes
  // from the id ".env" and not from the token.
  const nlohmann::json good_link = {{"id", "env-1"}, {"token", kToken}};
  const nlohmann::json bad_link = {{"id", ".env"}, {"token", kToken}};
  // A case keeps later faults in place so that the order of the checks shows. The second init case
  // has a blank name, no program and a set busy flag, and has to answer kInvalidName. Arguments of
  // the wrong type come before even the origin: the integer name from the foreign page gets the
  // decoding error.
  const std::vector<Case> cases = {
      // init: origin, name, program, folder, busy
      {.name = "workspace_cli_init", .body = workspace_cli_init_body, .args = {{"name", "\t"}}, .url = kForeignPage,
       .no_program = true, .no_folder = false, .busy = true, .expected = code(kOriginDenied)},
      {.name = "workspace_cli_init", .body = workspace_cli_init_body, .args = {{"name", "\t"}}, .url = kHostedPage,
       .no_program = true, .no_folder = false, .busy = true, .expected = code(kInvalidName)},
      {.name = "workspace_cli_init", .body = workspace_cli_init_body, .args = {{"name", "n"}}, .url = kHostedPage,
       .no_program = true, .no_folder = true, .busy = true, .expected = code(kUnavailable)},
      {.name = "workspace_cli_init", .body = workspace_cli_init_body, .args = {{"name", "n"}}, .url = kHostedPage,
       .no_program = false, .no_folder = true, .busy = true, .expected = code(kConfigUnavailable)},
      {.name = "workspace_cli_init", .body = workspace_cli_init_body, .args = {{"name", "n"}}, .url = kHostedPage,
       .no_program = false, .no_folder = false, .busy = true, .expected = code(kBusy)},
      {.name = "workspace_cli_init", .body = workspace_cli_init_body, .args = {{"name", 5}}, .url = kForeignPage,
       .no_program = false, .no_folder = false, .busy = false,
       .expected = code("invalid args `name` for command `workspace_cli_init`: invalid type: integer `5`, expected a "
                        "string")},
      // link: origin, program, folder, id and token, busy
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = bad_link, .url = kForeignPage,
       .no_program = true, .no_folder = false, .busy = true, .expected = code(kOriginDenied)},
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = bad_link, .url = kHostedPage,
       .no_program = true, .no_folder = false, .busy = true, .expected = code(kUnavailable)},
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = bad_link, .url = kHostedPage,
       .no_program = false, .no_folder = true, .busy = true, .expected = code(kConfigUnavailable)},
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = bad_link, .url = kHostedPage,
       .no_program = false, .no_folder = false, .busy = true, .expected = code(kInvalidLink)},
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = {{"id", "e"}, {"token", "short"}},
       .url = kHostedPage, .no_program = false, .no_folder = false, .busy = true, .expected = code(kInvalidLink)},
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = good_link, .url = kHostedPage,
       .no_program = false, .no_folder = false, .busy = true, .expected = code(kBusy)},
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = {{"id", "env-1"}}, .url = kHostedPage,
       .no_program = false, .no_folder = false, .busy = false,
       .expected = code("invalid args `token` for command `workspace_cli_link`: command workspace_cli_link missing "
                        "required key token")},
      // unlink: origin, busy
      {.name = "workspace_cli_unlink", .body = workspace_cli_unlink_body, .args = nlohmann::json::object(),
       .url = kForeignPage, .no_program = false, .no_folder = false, .busy = true, .expected = code(kOriginDenied)},
      {.name = "workspace_cli_unlink", .body = workspace_cli_unlink_body, .args = nlohmann::json::object(),
       .url = kHostedPage, .no_program = false, .no_folder = false, .busy = true, .expected = code(kBusy)},
      // allow: origin, capabilities, busy
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body, .args = {{"capabilities", {"pi", "pi"}}},
       .url = kForeignPage, .no_program = false, .no_folder = false, .busy = true, .expected = code(kOriginDenied)},
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body,
       .args = {{"capabilities", {"pi.prompt", "pi.prompt"}}}, .url = kHostedPage, .no_program = false,
       .no_folder = false, .busy = true, .expected = code(kInvalidCapabilities)},
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body,
       .args = {{"capabilities", {"a", "b", "c", "d", "e", "f"}}}, .url = kHostedPage, .no_program = false,
       .no_folder = false, .busy = true, .expected = code(kInvalidCapabilities)},
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body, .args = {{"capabilities", {"terminal.open"}}},
       .url = kHostedPage, .no_program = false, .no_folder = false, .busy = true,
       .expected = code(kHostExecutionUnavailable)},
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body,
       .args = {{"capabilities", nlohmann::json::array()}}, .url = kHostedPage, .no_program = false, .no_folder = false,
       .busy = true, .expected = code(kBusy)},
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body, .args = {{"capabilities", "mcp.call"}},
       .url = kHostedPage, .no_program = false, .no_folder = false, .busy = false,
       .expected = code("invalid args `capabilities` for command `workspace_cli_allow`: invalid type: string "
                        "\"mcp.call\", expected a sequence")},
  };
  for (const auto& k : cases) {
    // A copy, so that clearing the program or the folder doesn't reach the next case. It would
    // still share the fixture's busy flag, hence a new flag for each case.
    auto cli = std::make_shared<WorkspaceCli>(*cli_);
    cli->busy = std::make_shared<BusyFlag>(false);
    if (k.no_program) cli->executable.reset();
    if (k.no_folder) cli->config_dir.reset();
    // Starts as an error because no guard is held yet. It lives until the end of the loop body, so
    // the flag stays set throughout the command.
    base::Result<std::shared_ptr<BusyGuard>> held = base::err("none");
    if (k.busy) held = acquire_busy_guard(cli->busy);
    Call c(k.name, k.args, cli, dialogs_, k.url);
    Outcome out = run_body(k.name, k.body, c);
    // These refusals come without the blocking part, so a refused call never waits for a dialog or
    // a program.
    EXPECT_TRUE(out.immediate) << k.name << " " << k.args.dump();
    EXPECT_EQ(out.answer.json, k.expected) << k.name << " " << k.args.dump();
    // A refused command must neither clear a flag that someone else holds nor leave one set behind
    // it.
    EXPECT_EQ(cli->busy->load(), k.busy) << "the flag is untouched";
  }
  // Checked once after the loop, so it covers all the cases: no refusal opened a dialog or started
  // the program.
  EXPECT_EQ(dialogs_->calls(), 0u);
  EXPECT_EQ(folder_.runs(), 0);
}

TEST_F(ConsentCommands, LinkAcceptedRunsWithTheTokenOnStandardInputOnly) {
  // Queued first because the dialog opens and is answered inside the call.
  dialogs_->push_message(MessageAnswer::kYes);
  Outcome out = call("workspace_cli_link", workspace_cli_link_body, {{"id", "env-1"}, {"token", kToken}});
  ASSERT_FALSE(out.immediate);
  EXPECT_EQ(out.answer.kind, platform::InvokeAnswer::Kind::kOk) << out.answer.json;
  EXPECT_NE(out.answer.json.find("\"linked\":true"), std::string::npos) << out.answer.json;
  EXPECT_FALSE(cli_->busy->load());

  ASSERT_EQ(dialogs_->messages().size(), 1u);
  const auto d = dialogs_->messages()[0];
  EXPECT_EQ(d.title, "Morvane · 关联本机与云端");
  EXPECT_EQ(d.yes_label, "关联此环境");
  EXPECT_EQ(d.cancel_label, "取消");
  EXPECT_EQ(d.level, platform::MessageLevel::kWarning);
  // The dialog has to belong to the window that made the call.
  EXPECT_EQ(d.parent, current_window_);
  // Compared as a whole, so a change to any word the user agrees to fails here. The name, id and
  // folder come from the status run, the target id from the arguments.
  EXPECT_EQ(d.body, "环境：家 (ws-1)\n本机目录：" + (base_ / "ws").string() +
                        "\n\n目标环境 ID：env-1\n产品 API：https://morvane.example/api\n\n"
                        "将替换此本机配置的云端关联，专属连接凭据仅写入本机私密配置，不在命令参数或状态显示。"
                        "不启动连接器，不开启远程能力。请确认这是你要关联的同账号环境。");

  const auto runs = history(folder_);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].operation, "workspace status");
  EXPECT_EQ(runs[1].operation, "workspace link --api https://morvane.example/api --id env-1");
  // Looks at every recorded line of both runs. The token may appear only as the link run's
  // standard input, so one passed as an argument or given to the status run is found.
  for (const auto& run : runs) {
    for (const auto& [key, value] : run.lines) {
      if (key == "stdin_data" && run.operation != "workspace status") {
        EXPECT_EQ(value, kToken) << "the token, byte for byte";
      } else {
        EXPECT_EQ(value.find("KKKK"), std::string::npos) << run.operation << ": " << key << "=" << value;
      }
    }
  }
  // The token must not come back to the page in the answer, nor appear in the dialog.
  EXPECT_EQ(out.answer.json.find("KKKK"), std::string::npos);
  EXPECT_EQ(d.body.find("KKKK"), std::string::npos);
}

// The commands that ask in a dialog after their status run, with valid
// arguments.
struct DialogCommand {
  const char* name;
  Body body;
  nlohmann::json args;
};
// Init isn't listed: it makes no status run and asks for a folder first, so its cases are written
// out separately.
std::vector<DialogCommand> dialog_commands() {
  return {
      {.name = "workspace_cli_link", .body = workspace_cli_link_body, .args = {{"id", "env-1"}, {"token", kToken}}},
      {.name = "workspace_cli_unlink", .body = workspace_cli_unlink_body, .args = nlohmann::json::object()},
      {.name = "workspace_cli_allow", .body = workspace_cli_allow_body,
       .args = {{"capabilities", nlohmann::json::array()}}},
  };
}

TEST_F(ConsentCommands, CancelLeavesOnlyTheStatusRun) {
  for (const auto& k : dialog_commands()) {
    // Clears the runs of the previous command, so the list below holds this one's alone. Removing
    // a file that isn't there is no error.
    fs::remove(folder_.config_dir() / "fake-history.txt");
    dialogs_->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(call(k.name, k.body, k.args).answer.json, code(kCancelled)) << k.name;
    EXPECT_EQ(operations(folder_), std::vector<std::string>{"workspace status"}) << k.name;
    EXPECT_FALSE(cli_->busy->load()) << k.name;
  }
}

TEST_F(ConsentCommands, NavigatingAwayDuringTheDialogRunsNothing) {
  for (const auto& k : dialog_commands()) {
    fs::remove(folder_.config_dir() / "fake-history.txt");
    // The user still agrees, but the page is another one by then. The origin has to be checked
    // again after the dialog, or the command would act for a page that has gone.
    dialogs_->push_message(MessageAnswer::kYes, navigate_away());
    EXPECT_EQ(call(k.name, k.body, k.args).answer.json, code(kOriginDenied)) << k.name;
    EXPECT_EQ(operations(folder_), std::vector<std::string>{"workspace status"}) << k.name;
  }
  // init: away while the picker or the consent is open.
  fs::remove(folder_.config_dir() / "fake-history.txt");
  // No consent is queued for this call: the refusal has to come straight after the picker.
  dialogs_->push_folder((base_ / "ws").string(), navigate_away());
  EXPECT_EQ(call("workspace_cli_init", workspace_cli_init_body, {{"name", "n"}}).answer.json, code(kOriginDenied));
  dialogs_->push_folder((base_ / "ws").string());
  dialogs_->push_message(MessageAnswer::kYes, navigate_away());
  EXPECT_EQ(call("workspace_cli_init", workspace_cli_init_body, {{"name", "n"}}).answer.json, code(kOriginDenied));
  // Init starts the program only after the consent, so unlike the other commands it leaves not
  // even a status run.
  EXPECT_TRUE(operations(folder_).empty());
  // One each from link, unlink and allow, and one from the second init; the first init was refused
  // before its consent.
  EXPECT_EQ(dialogs_->messages().size(), 4u) << "three consents and the init consent";
}

TEST_F(ConsentCommands, AllowAndUnlinkAccepted) {
  dialogs_->push_message(MessageAnswer::kYes);
  // An empty list is a valid request. It takes away every remote capability, which the consent
  // text has to say, and the run then has no arguments after "workspace allow".
  Outcome allow = call("workspace_cli_allow", workspace_cli_allow_body, {{"capabilities", nlohmann::json::array()}});
  EXPECT_EQ(allow.answer.kind, platform::InvokeAnswer::Kind::kOk) << allow.answer.json;
  dialogs_->push_message(MessageAnswer::kYes);
  Outcome unlink = call("workspace_cli_unlink", workspace_cli_unlink_body, nlohmann::json::object());
  EXPECT_EQ(unlink.answer.kind, platform::InvokeAnswer::Kind::kOk) << unlink.answer.json;
  // Each command makes its own status run just before its dialog, so the second one doesn't reuse
  // what the first one read.
  EXPECT_EQ(operations(folder_), (std::vector<std::string>{"workspace status", "workspace allow", "workspace status",
                                                           "workspace unlink"}));
  const auto shown = dialogs_->messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Morvane · 修改本机远程许可");
  EXPECT_EQ(shown[0].yes_label, "保存此许可");
  EXPECT_NE(shown[0].body.find("\n\n新许可：无（撤销全部远程能力）\n\n"), std::string::npos);
  EXPECT_EQ(shown[1].title, "Morvane · 解除本机关联");
  EXPECT_EQ(shown[1].yes_label, "解除本机关联");
  EXPECT_EQ(shown[1].body.rfind("环境：家 (ws-1)\n", 0), 0u);
}

TEST_F(ConsentCommands, ActiveConnectorRefusesBeforeAnyRunOrDialogButInitAsksFirst) {
  set_connector_active();
  EXPECT_EQ(call("workspace_cli_link", workspace_cli_link_body, {{"id", "env-1"}, {"token", kToken}}).answer.json,
            code(kConnectorRunning));
  EXPECT_EQ(call("workspace_cli_unlink", workspace_cli_unlink_body, nlohmann::json::object()).answer.json,
            code(kConnectorRunning));
  EXPECT_EQ(call("workspace_cli_allow", workspace_cli_allow_body, {{"capabilities", nlohmann::json::array()}})
                .answer.json,
            code(kConnectorRunning));
  EXPECT_EQ(dialogs_->calls(), 0u);
  EXPECT_EQ(folder_.runs(), 0);

  // Init asks for the folder and the consent before it looks at the connector. Both answers are
  // queued, and the refusal then comes after one picker and one consent, still without a program
  // run.
  dialogs_->push_folder((base_ / "ws").string());
  dialogs_->push_message(MessageAnswer::kYes);
  EXPECT_EQ(call("workspace_cli_init", workspace_cli_init_body, {{"name", "n"}}).answer.json, code(kConnectorRunning));
  EXPECT_EQ(dialogs_->folders().size(), 1u);
  EXPECT_EQ(dialogs_->messages().size(), 1u);
  EXPECT_EQ(folder_.runs(), 0);
  // The refusal after the dialogs has to give the busy flag back too, or later commands would be
  // answered as busy.
  EXPECT_FALSE(cli_->busy->load());
}

TEST_F(ConsentCommands, FailingStatusRunAnswersItsCodeWithoutADialog) {
  // The program reports its failure in the JSON and by exit code 1. The command has to take its
  // answer from the error id in the output, not from the exit code alone.
  folder_.file("status.json", R"({"ok":false,"error":{"id":"workspace_not_initialized"}})");
  folder_.scenario("stdout_file=status.json\nexit=1\n");
  EXPECT_EQ(call("workspace_cli_unlink", workspace_cli_unlink_body, nlohmann::json::object()).answer.json,
            code(kNotInitialized));
  EXPECT_EQ(dialogs_->calls(), 0u);
  EXPECT_EQ(operations(folder_), std::vector<std::string>{"workspace status"});
}

TEST_F(ConsentCommands, InitAcceptedAnswersTheNewStatus) {
  // The picker returns a path through a symbolic link, while the run and the consent below are
  // expected to name the real folder. The path is therefore resolved before the user is asked.
  fs::create_directory_symlink(base_ / "ws", base_ / "via");
  dialogs_->push_folder((base_ / "via").string());
  dialogs_->push_message(MessageAnswer::kYes);
  // The blanks around the name are removed and the one inside it is kept, in the answer as well as
  // in the argument of the run.
  Outcome out = call("workspace_cli_init", workspace_cli_init_body, {{"name", "  我的 空间 "}});
  ASSERT_EQ(out.answer.kind, platform::InvokeAnswer::Kind::kOk) << out.answer.json;
  EXPECT_NE(out.answer.json.find("\"name\":\"我的 空间\""), std::string::npos) << out.answer.json;
  EXPECT_EQ(operations(folder_),
            std::vector<std::string>{"workspace init --root " + (base_ / "ws").string() + " --name 我的 空间"});
  EXPECT_EQ(dialogs_->messages().at(0).body,
            init_consent_body("我的 空间", base_ / "ws", folder_.config_dir(), folder_.executable()).text());
  EXPECT_FALSE(cli_->busy->load());
}

TEST_F(ConsentCommands, InitRefusesAnAnswerForAnotherWorkspace) {
  fs::create_directories(base_ / "other");
  // Only the root is wrong; the name is still filled in from the run. The answer is well-formed
  // and the program succeeds, so just a comparison with the chosen folder can refuse it.
  folder_.file("init.json", status_answer((base_ / "other").string(), "@NAME@"));
  dialogs_->push_folder((base_ / "ws").string());
  dialogs_->push_message(MessageAnswer::kYes);
  EXPECT_EQ(call("workspace_cli_init", workspace_cli_init_body, {{"name", "n"}}).answer.json, code(kInvalidOutput));
}

TEST_F(ConsentCommands, InitRefusesAFolderSwappedWhileTheConsentWasOpen) {
  fs::create_directories(base_ / "elsewhere");
  // The first swap puts a link to another folder in place, the second a new real folder under the
  // same path. In the second the path reads the same as before, so comparing paths wouldn't
  // notice. The old folder is renamed rather than deleted, so the new one can't be given its inode
  // number.
  const std::vector<std::function<void()>> swaps = {
      [this] {
        fs::rename(base_ / "ws", base_ / "ws-moved");
        fs::create_directory_symlink(base_ / "elsewhere", base_ / "ws");
      },
      [this] {
        fs::rename(base_ / "ws", base_ / "ws-old");
        fs::create_directories(base_ / "ws");
      },
  };
  for (const auto& swap : swaps) {
    std::error_code ec;
    // After the first swap this name is a link, and remove takes away the link without touching
    // its target. A real, empty folder then stands there for the next round.
    fs::remove(base_ / "ws", ec);
    fs::create_directories(base_ / "ws");
    dialogs_->push_folder((base_ / "ws").string());
    dialogs_->push_message(MessageAnswer::kYes, swap);
    EXPECT_EQ(call("workspace_cli_init", workspace_cli_init_body, {{"name", "n"}}).answer.json, code(kRootChanged));
    // A swap leaves only one of these two names behind; removing the other does nothing.
    fs::remove_all(base_ / "ws-moved", ec);
    fs::remove_all(base_ / "ws-old", ec);
  }
  EXPECT_EQ(folder_.runs(), 0);
}

TEST_F(ConsentCommands, CancelledPickerShowsNoConsent) {
  // An empty optional is the picker closed without a choice. No consent is queued, as none may be
  // asked for.
  dialogs_->push_folder(std::nullopt);
  EXPECT_EQ(call("workspace_cli_init", workspace_cli_init_body, {{"name", "n"}}).answer.json, code(kCancelled));
  EXPECT_EQ(dialogs_->messages().size(), 0u);
  EXPECT_FALSE(cli_->busy->load());
}

TEST(ConsentCommandsDeath, AMissingDialogServiceIsFatal) {
  CliFolder f;
  auto cli = std::make_shared<WorkspaceCli>();
  cli->executable = f.executable();
  cli->config_dir = f.config_dir();
  // The statement runs in a child process, so the exit doesn't end the test program. Both the exit
  // code 101 and the message on standard error have to match.
  EXPECT_EXIT(
      {
        Call c("workspace_cli_unlink", nlohmann::json::object(), cli, nullptr);
        (void)run_body("workspace_cli_unlink", workspace_cli_unlink_body, c);
      },
      ::testing::ExitedWithCode(101), "dialog service is not registered");
}

}  // namespace
}  // namespace workspace_cli
