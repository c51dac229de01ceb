/*
 * Pins the consent texts of the workspace setup flows and drives choose_init_root through scripted
 * dialogs. The ConsentBodies tests build dialog bodies from a sample status and compare either the
 * flattened text or the list of separate values. The ChooseInitRoot tests queue the picker and
 * consent answers on a Caller, run the flow once, then read its result together with the dialogs
 * it recorded. Answers must be queued before the call, and the number of dialogs shown tells how
 * far the flow got before it stopped.
 */
#include "workspace_cli/setup/flows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "workspace_cli/connector/commands.h"
#include "workspace_cli/consent_fixture.h"
#include "workspace_cli/import/convert.h"
#include "workspace_cli/import/import.h"

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using platform::MessageAnswer;
using namespace workspace_cli_test;  // the calling page and its helpers

TEST(ConsentBodies, ByteForByte) {
  // The expected texts below take their name, id and folder from this sample, so a change to the
  // fixture shows up here as a wording failure.
  const WorkspaceStatus s = sample_status();
  EXPECT_EQ(init_consent_body("名字", "/home/u/ws", "/home/u/.local/share/x/workspace-cli", "/opt/m/morvane").text(),
            "是否初始化这个本机工作空间？\n"
            "\n"
            "名称：名字\n"
            "目录：/home/u/ws\n"
            "配置目录：/home/u/.local/share/x/workspace-cli\n"
            "CLI：/opt/m/morvane\n"
            "\n"
            "仅创建独立配置，不覆盖已有配置，不启动 Agent 或云端连接。远程能力默认关闭；本机目录并不构成系统沙箱。");
  EXPECT_EQ(link_consent_body(s, "env-9", "https://morvane.example/api").text(),
            "环境：家里的电脑 (ws-1)\n"
            "本机目录：/home/u/工作\n"
            "\n"
            "目标环境 ID：env-9\n"
            "产品 API：https://morvane.example/api\n"
            "\n"
            "将替换此本机配置的云端关联，专属连接凭据仅写入本机私密配置，不在命令参数或状态显示。不启动连接器，不开启远程能力。"
            "请确认这是你要关联的同账号环境。");
  // Shared by both allow cases because the warning does not depend on the capabilities chosen. It
  // starts with the two newlines that close the permission line and leave one blank line.
  const std::string allow_tail =
      "\n\n开启 Agent/MCP 能力后，同账号远程调用可访问本机文件、网络和系统工具。工作目录不是隔离沙箱；工具必须已安装、"
      "配置及获得必要审批，不会自动登录、继承全局模型凭据或绕过工具审批。许可仅在下次明确启动连接器后同步云端，此次不启动。";
  // An empty list must read as an explicit withdrawal of all remote capabilities, not as a label
  // with nothing after it.
  EXPECT_EQ(allow_consent_body(s, {}).text(),
            "环境：家里的电脑 (ws-1)\n本机目录：/home/u/工作\n\n新许可：无（撤销全部远程能力）" + allow_tail);
  // Several capabilities stay on one line, in the order given, joined by "、".
  EXPECT_EQ(allow_consent_body(s, {"mcp.call", "pi.prompt"}).text(),
            "环境：家里的电脑 (ws-1)\n本机目录：/home/u/工作\n\n新许可：mcp.call、pi.prompt" + allow_tail);
  EXPECT_EQ(unlink_consent_body(s).text(),
            "环境：家里的电脑 (ws-1)\n"
            "本机目录：/home/u/工作\n"
            "\n"
            "仅删除此本机配置的 API 地址和连接凭据，不删除云端环境，也不撤销服务端凭据。要彻底撤销请在云端删除该环境。"
            "本机文件和许可保持不变。");
}

TEST(ConsentBodies, OutsideValuesCannotForgeLines) {
  WorkspaceStatus s = sample_status();
  // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
  // "b" would become part of \xAE. The "C" of "CLI" on the next line needs the same split.
  s.name = "a\xE2\x80\xAE" "b";            // U+202E
  s.root = "/r\xE2\x80\xA8" "CLI：/x";      // U+2028 would start a line of its own
  EXPECT_EQ(init_consent_body("n\xC2\x85x", "/w\xE2\x81\xA6", "/c", "/p\xFF").text(),
            "是否初始化这个本机工作空间？\n\n名称：n\\u{0085}x\n目录：/w\\u{2066}\n配置目录：/c\nCLI：/p\xEF\xBF\xBD\n\n"
            "仅创建独立配置，不覆盖已有配置，不启动 Agent 或云端连接。远程能力默认关闭；本机目录并不构成系统沙箱。");
  // The newline in the searched text proves that the value ends right after the escape, with
  // nothing lost or added before the line break.
  EXPECT_NE(link_consent_body(s, "i\xE2\x80\x8F", "a").text().find("目标环境 ID：i\\u{200f}\n"), std::string::npos);

  // Forty blank Braille patterns would wrap the tail onto a line of its own,
  // a false "本机目录：" above the real one; written out, they show.
  std::string blank, written;
  // Each round adds one three-byte character to the input and its eight-character written form to
  // the expectation, giving 120 bytes against 320.
  for (int i = 0; i < 40; ++i) {
    blank += "\xE2\xA0\x80";
    written += "\\u{2800}";
  }
  // Starts again from the sample, since the name and root were altered above and the real root is
  // needed for the comparison.
  s = sample_status();
  s.name = "Alpha" + blank + "本机目录：/home/u/safe";
  const std::string unlink = unlink_consent_body(s).text();
  // Only the part before the first blank line is compared. The forged label has to stay inside
  // line one, before " (ws-1)", and the real folder has to open line two.
  EXPECT_EQ(unlink.substr(0, unlink.find("\n\n")),
            "环境：Alpha" + written + "本机目录：/home/u/safe (ws-1)\n本机目录：/home/u/工作");
}

// Every outside value is a value of its own, so that the dialog isolates
// it: never a label, and never two values as one. The consents of every
// flow: init, link, allow and unlink here, the import's and the
// connector start's.
TEST(ConsentBodies, EachOutsideValueIsAValueOfItsOwn) {
  // A right-to-left name beside an all-digit id is a hard case for display: without isolation,
  // bidirectional layout could draw the digits as part of the name.
  WorkspaceStatus s = sample_status();
  s.name = "\u05e9\u05dc\u05d5\u05dd";
  s.id = "123";
  const auto imported = convert_native_import(R"({
    "endpoints": [{"name": "a", "base_url": "https://a.example/v1", "model": "m1"}],
    "plugins": ["/opt/plugins/one"],
    "mcp_servers": {"tools": {"command": "/usr/bin/tool", "args": ["--x"]}},
    "runtime_auth": {"pi": {"mode": "host-file", "source": "/home/u/.pi/auth\u2028.json"}}
  })");
  ASSERT_TRUE(imported.ok()) << imported.error();
  // A copy, because the connector start body reads its capabilities from the status, while the
  // allow body takes them as an argument. The plain s stays in use for the row without
  // capabilities.
  WorkspaceStatus allowed = s;
  allowed.allowed_capabilities = {"mcp.call", "pi.prompt"};
  struct Case {
    const char* name;
    DialogBody body;
    // Values in the order they appear in the body. The vectors are compared whole, so a missing,
    // extra, merged or reordered value fails the row.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"init", init_consent_body("名\u202e字", "/w", "/c", "/p"), {"名\\u{202e}字", "/w", "/c", "/p"}},
      {"link", link_consent_body(s, "env-9", "https://a.example/api"),
       {s.name, "123", "/home/u/工作", "env-9", "https://a.example/api"}},
      {"allow, two capabilities", allow_consent_body(s, {"mcp.call", "pi.prompt"}),
       {s.name, "123", "/home/u/工作", "mcp.call", "pi.prompt"}},
      {"allow, none", allow_consent_body(s, {}), {s.name, "123", "/home/u/工作"}},
      {"unlink", unlink_consent_body(s), {s.name, "123", "/home/u/工作"}},
      {"import", import_consent_body(environment_summary(s), "/home/u/可信.json", imported->consent_lines),
       {s.name, "123", "/home/u/工作", "/home/u/可信.json", "a", "m1", "https://a.example/v1", "/opt/plugins/one",
        "tools", "/usr/bin/tool", "pi", "/home/u/.pi/auth\\u{2028}.json"}},
      {"connector start, two capabilities", connector_start_consent_body(allowed),
       {s.name, "123", "/home/u/工作", "mcp.call", "pi.prompt"}},
      {"connector start, none", connector_start_consent_body(s), {s.name, "123", "/home/u/工作"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_texts(c.body), c.want);
  }
}

// Gives each test a new temporary folder holding an empty "ws" directory to choose.
class ChooseInitRoot : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(base_ / "ws"); }
  base::Result<ChosenRoot> choose(const Caller& c) {
    // The CLI path comes before the configuration folder here, whereas init_consent_body takes
    // them the other way round. Both are plain strings in these calls, so a swap would still
    // compile.
    return choose_init_root(c.caller(), "名字", "/opt/m/morvane", "/cfg");
  }
  // Must stay declared before base_, which is initialised from it; members are built in
  // declaration order.
  fakes::TempFolder folder_{"choose_root_test"};
  const fs::path base_ = folder_.path();
};

TEST_F(ChooseInitRoot, PickerThenConsent) {
  Caller c;
  // The picker answers with a link, so the test can tell the resolved folder from the path as
  // picked: both the result and the consent must name "ws", not "via-link".
  fs::create_directory_symlink(base_ / "ws", base_ / "via-link");
  c.dialogs->push_folder((base_ / "via-link").string());
  c.dialogs->push_message(MessageAnswer::kYes);
  auto got = choose(c);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().root.path, base_ / "ws");
  EXPECT_EQ(got.value().name, "名字");
  // ASSERT rather than EXPECT, so that the test ends here instead of indexing an empty list.
  ASSERT_EQ(c.dialogs->folders().size(), 1u);
  EXPECT_EQ(c.dialogs->folders()[0].title, "Morvane · 选择本机工作空间目录");
  EXPECT_EQ(c.dialogs->folders()[0].parent, c.webview);
  ASSERT_EQ(c.dialogs->messages().size(), 1u);
  const auto d = c.dialogs->messages()[0];
  EXPECT_EQ(d.title, "Morvane · 确认本机初始化");
  EXPECT_EQ(d.yes_label, "初始化此目录");
  EXPECT_EQ(d.cancel_label, "取消");
  EXPECT_EQ(d.level, platform::MessageLevel::kWarning);
  EXPECT_EQ(d.body, init_consent_body("名字", base_ / "ws", "/cfg", "/opt/m/morvane").text()) << "the canonical root";
}

// The dialog counts locate each refusal: 0 and 0 means before the picker opened, 1 and 0 means
// after the picker but before the consent.
TEST_F(ChooseInitRoot, RefusalsAndWhatWasShown) {
  struct Case {
    std::optional<std::string> url;
    // No value stands for a cancelled picker and gives kCancelled; an empty string is an answer,
    // and gives kInvalidRoot.
    std::optional<std::string> folder;
    const char* navigate_in_picker;
    std::string expected;
    size_t folders, messages;
  };
  const std::string ws = (base_ / "ws").string();
  // An existing path that is not a directory, for the row that must fail differently from
  // "missing" only in its cause.
  std::ofstream(base_ / "file") << "x";
  const std::vector<Case> cases = {
      {.url = kForeignPage, .folder = ws, .navigate_in_picker = nullptr, .expected = kOriginDenied, .folders = 0,
       .messages = 0},
      {.url = kHostedPage, .folder = std::nullopt, .navigate_in_picker = nullptr, .expected = kCancelled, .folders = 1,
       .messages = 0},
      {.url = kHostedPage, .folder = ws, .navigate_in_picker = kForeignPage, .expected = kOriginDenied, .folders = 1,
       .messages = 0},
      {.url = kHostedPage, .folder = "sftp://host/ws", .navigate_in_picker = nullptr, .expected = kInvalidRoot,
       .folders = 1, .messages = 0},
      {.url = kHostedPage, .folder = "file://remote/ws", .navigate_in_picker = nullptr, .expected = kInvalidRoot,
       .folders = 1, .messages = 0},
      {.url = kHostedPage, .folder = "ws", .navigate_in_picker = nullptr, .expected = kInvalidRoot, .folders = 1,
       .messages = 0},
      {.url = kHostedPage, .folder = "", .navigate_in_picker = nullptr, .expected = kInvalidRoot, .folders = 1,
       .messages = 0},
      {.url = kHostedPage, .folder = (base_ / "file").string(), .navigate_in_picker = nullptr, .expected = kInvalidRoot,
       .folders = 1, .messages = 0},
      {.url = kHostedPage, .folder = (base_ / "missing").string(), .navigate_in_picker = nullptr,
       .expected = kInvalidRoot, .folders = 1, .messages = 0},
  };
  for (const auto& k : cases) {
    Caller c(k.url);
    c.dialogs->push_folder(k.folder, k.navigate_in_picker ? c.navigate_to(k.navigate_in_picker)
                                                          : fakes::FakeDialogs::Hook{});
    // Yes is queued even though no row should reach the consent. A flow that wrongly went on would
    // then succeed and fail the comparison, instead of ending in some other refusal.
    c.dialogs->push_message(MessageAnswer::kYes);
    EXPECT_EQ(error_of(choose(c)), k.expected) << k.folder.value_or("(none)");
    EXPECT_EQ(c.dialogs->folders().size(), k.folders) << k.folder.value_or("(none)");
    EXPECT_EQ(c.dialogs->messages().size(), k.messages) << k.folder.value_or("(none)");
  }
  {
    Caller c;
    c.dialogs->push_folder(ws);
    // The answer is Yes and the folder is valid, so only a check of the page made after the
    // consent closes can produce this refusal.
    c.dialogs->push_message(MessageAnswer::kYes, c.navigate_to(kForeignPage));
    EXPECT_EQ(error_of(choose(c)), kOriginDenied) << "navigated while the consent was open";
  }
  {
    Caller c;
    c.dialogs->push_folder(ws);
    c.dialogs->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(error_of(choose(c)), kCancelled);
  }
}

TEST_F(ChooseInitRoot, FileUrlsOfThisMachineNameTheirFolder) {
  fs::create_directories(base_ / "工 作");
  const std::string ws = (base_ / "ws").string();
  struct Case {
    std::string answer;
    std::string expected;  // the chosen root, or the code
  };
  // An empty host or "localhost" in any letter case is accepted, and percent escapes are decoded:
  // %E5%B7%A5%20%E4%BD%9C gives "工 作". The host must match whole, so "localhostx" is refused, as
  // are a query, a fragment, an encoded NUL and a URL without "//".
  const std::vector<Case> cases = {
      {.answer = "file://" + ws, .expected = ws},
      {.answer = "file://localhost" + ws, .expected = ws},
      {.answer = "FILE://LocalHost" + ws, .expected = ws},
      {.answer = "file://" + ws + "/", .expected = ws},
      {.answer = "file://" + base_.string() + "/%E5%B7%A5%20%E4%BD%9C", .expected = (base_ / "工 作").string()},
      {.answer = "file://remote" + ws, .expected = kInvalidRoot},
      {.answer = "file://localhostx" + ws, .expected = kInvalidRoot},
      {.answer = "file://" + ws + "?q", .expected = kInvalidRoot},
      {.answer = "file://" + ws + "#f", .expected = kInvalidRoot},
      {.answer = "file://" + ws + "%00", .expected = kInvalidRoot},
      {.answer = "file:" + ws, .expected = kInvalidRoot},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    Caller c;
    c.dialogs->push_folder(k.answer);
    c.dialogs->push_message(MessageAnswer::kYes);
    auto got = choose(c);
    // Folds both outcomes into one string, so a row expects either a path or an error code.
    EXPECT_EQ(got.ok() ? got.value().root.path.string() : got.error(), k.expected);
    // A refused URL must be turned down before the consent is shown.
    EXPECT_EQ(c.dialogs->messages().size(), got.ok() ? 1u : 0u);
  }
}

TEST_F(ChooseInitRoot, TheInitConsentHasNoBodyLimit) {
  // Only the paths of the client's own folders can make it long.
  const std::string config_dir = "/cfg/" + std::string(17000, 'c');
  // Cancel is run as well as Yes to show that the oversized dialog is really asked and its answer
  // obeyed.
  for (MessageAnswer answer : {MessageAnswer::kYes, MessageAnswer::kCancel}) {
    Caller c;
    c.dialogs->push_folder((base_ / "ws").string());
    c.dialogs->push_message(answer);
    // Called directly because the fixture's choose() fixes the configuration folder to "/cfg".
    auto got = choose_init_root(c.caller(), "名字", "/opt/m/morvane", config_dir);
    EXPECT_EQ(error_of(got), answer == MessageAnswer::kYes ? "ok" : kCancelled);
    ASSERT_EQ(c.dialogs->messages().size(), 1u);
    EXPECT_EQ(c.dialogs->messages()[0].body, init_consent_body("名字", base_ / "ws", config_dir, "/opt/m/morvane").text());
    // Keeps the test meaningful: if the limit grew past this body of over 17000 bytes, the checks
    // above would no longer prove anything, and this one would fail.
    EXPECT_GT(c.dialogs->messages()[0].body.size(), kConsentBodyMaxBytes);
  }
}

}  // namespace
}  // namespace workspace_cli
