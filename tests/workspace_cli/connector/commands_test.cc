/*
 * Drives the connector's start and stop commands through their consent dialogs, with a fake
 * program in a temporary folder and scripted dialog answers. A test writes the scenario the
 * program will follow, queues an answer, then calls start() or stop(), which take the busy guard
 * and hand it to the command. Results are read from three places: the returned status, the dialogs
 * that were shown, and the program's log of runs. The status held behind the connector's lock is
 * shared with the command, so a test can also set it beforehand or poll it afterwards.
 */
#include "workspace_cli/connector/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "workspace_cli/cli_fixture.h"

namespace workspace_cli {
namespace {

using namespace std::chrono_literals;
using platform::MessageAnswer;
using workspace_cli_test::CliFolder;
using workspace_cli_test::eventually;

// The capabilities are pasted in as raw JSON, so the argument must be a whole array. With the
// default, status_json(false) ends in "allowed_capabilities":[],"linked":false}}.
std::string status_json(bool linked, const std::string& capabilities = "[]") {
  return R"({"ok":true,"data":{"version":1,"id":"ws-1","name":"家","root":"/home/u/ws","allowed_capabilities":)" +
         capabilities + R"(,"linked":)" + (linked ? "true" : "false") + "}}";
}

// Drops everything up to the first space of each log line, so "1 connect" gives "connect". A line
// without a space is kept whole, because npos + 1 wraps to 0. If the program never ran there is no
// file and the list is empty, which the refusal tests rely on.
std::vector<std::string> operations(const CliFolder& f) {
  std::vector<std::string> out;
  std::ifstream in(f.config_dir() / "fake-runs.txt");
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

class ConnectorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.executable = folder_.executable();
    cli_.config_dir = folder_.config_dir();
    folder_.file("linked.json", status_json(true, R"(["mcp.call","pi.prompt"])"));
    folder_.file("unlinked.json", status_json(false));
    // By default the workspace is linked, and the connect run reports itself connected and then
    // stays up until it is stopped. The doubled backslash puts a literal \n into the scenario
    // file, not a line break.
    folder_.scenario("[workspace status]\nstdout_file=linked.json\n[connect]\nnever_exit=1\n"
                     "stdout={\"ok\":true,\"data\":{\"event\":\"connected\"}}\\n\n");
    options_.guard_program = std::filesystem::path(MORVANE_GUARD_PATH);
  }
  // Stops the connector directly, without a dialog, even when an assertion ended the test early.
  // Otherwise the never-exiting run could outlive the folder it works in. The result is dropped
  // because there may be nothing to stop.
  void TearDown() override { (void)connector_stop(*cli_.connector); }

  ConsentCaller caller() {
    ConsentCaller c;
    c.dialogs = dialogs_;
    c.window = std::make_shared<fakes::FakeWebview>("main", std::string("https://morvane.example/workspace"));
    c.hosted_host = "morvane.example";
    return c;
  }
  // The guard is moved into the command, so the fixture keeps no hold on the busy flag. The tests
  // can therefore check that it is clear again once the call returns.
  base::Result<ConnectorStatus> start() {
    auto guard = acquire_busy_guard(cli_.busy);
    EXPECT_TRUE(guard.ok());
    return start_connector_with_consent(caller(), workspace_cli_copy(cli_), std::move(guard).value(), options_);
  }
  base::Result<ConnectorStatus> stop() {
    auto guard = acquire_busy_guard(cli_.busy);
    EXPECT_TRUE(guard.ok());
    return stop_connector_with_consent(caller(), cli_.connector, std::move(guard).value());
  }

  CliFolder folder_;
  WorkspaceCli cli_;
  ConnectorOptions options_;
  std::shared_ptr<fakes::FakeDialogs> dialogs_ = std::make_shared<fakes::FakeDialogs>();
};

TEST_F(ConnectorCommands, ConsentBodies) {
  WorkspaceStatus s;
  s.name = "家\u202e";
  s.id = "ws-1";
  s.root = "/home/u/ws";
  s.allowed_capabilities = {"mcp.call", "pi.prompt"};
  const std::string tail =
      "同账号远程任务可使用这些能力访问宿主机文件、网络及系统工具；目录不是沙箱。仅传入本次原生导入的模型密钥，"
      "不继承全局账号。连接器仅在桌面应用运行期间保持；不会自动重连或自动启动，不代表模型/审批已可用。";
  EXPECT_EQ(connector_start_consent_body(s).text(), "环境：家\\u{202e} (ws-1)\n本机目录：/home/u/ws\n\n是否启动出站 CLI 连接器？\n"
                                             "已许可能力：mcp.call、pi.prompt\n\n" + tail);
  // An empty list gets its own wording, so the dialog never shows a label with nothing after it.
  s.allowed_capabilities.clear();
  EXPECT_NE(connector_start_consent_body(s).text().find("\n已许可能力：无（仅连接状态）\n"), std::string::npos);
  EXPECT_EQ(connector_stop_consent_body().text(),
            "是否停止此桌面应用启动的连接器？\n\n将取消正在处理的任务并停止接收新调用。已执行的主机操作不会撤销，未送达的完成结果由 "
            "CLI 的本机恢复记录保留。其他自行启动的 CLI 不受影响。");
}

TEST_F(ConnectorCommands, StartAndStopAfterConsent) {
  // Queued before the call, because start() returns only after the dialog has been answered.
  dialogs_->push_message(MessageAnswer::kYes);
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->state, ConnectorState::kStarting);
  EXPECT_FALSE(cli_.busy->load()) << "the connector holds no busy guard";
  ASSERT_EQ(dialogs_->messages().size(), 1u);
  EXPECT_EQ(dialogs_->messages()[0].title, "Morvane · 启动本机连接器");
  EXPECT_EQ(dialogs_->messages()[0].yes_label, "启动连接器");
  EXPECT_EQ(dialogs_->messages()[0].cancel_label, "取消");
  EXPECT_TRUE(eventually([&] { return operations(folder_) == std::vector<std::string>{"workspace status", "connect"}; },
                         3s));
  // start() returns while the state is still kStarting, and the flag turns true only when the
  // program's connected line has been read. Hence the polling.
  ASSERT_TRUE(eventually([&] { return connector_status_snapshot(*cli_.connector->status)->connected; }, 3s));

  dialogs_->push_message(MessageAnswer::kYes);
  auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, ConnectorStatus{});
  ASSERT_EQ(dialogs_->messages().size(), 2u);
  EXPECT_EQ(dialogs_->messages()[1].title, "Morvane · 停止本机连接器");
  EXPECT_EQ(dialogs_->messages()[1].yes_label, "停止连接器");
  EXPECT_FALSE(cli_.busy->load());
}

// The blocks share one fixture and run in order. The run log is never cleared, so its expected
// content grows from block to block: empty, one status run, then two.
TEST_F(ConnectorCommands, RefusalsBeforeAndAtTheDialog) {
  {
    SCOPED_TRACE("an active connector: no run, no dialog");
    (*cli_.connector->status->lock())->active = true;
    // No answer is queued here: the refusal must come before both the status run and the dialog.
    EXPECT_EQ(start().error(), kConnectorRunning);
    (*cli_.connector->status->lock())->active = false;
    EXPECT_TRUE(operations(folder_).empty());
    EXPECT_TRUE(dialogs_->messages().empty());
  }
  {
    SCOPED_TRACE("not linked: one status run, no dialog");
    folder_.scenario("[workspace status]\nstdout_file=unlinked.json\n");
    EXPECT_EQ(start().error(), kNotLinked);
    EXPECT_EQ(operations(folder_), std::vector<std::string>{"workspace status"});
    EXPECT_TRUE(dialogs_->messages().empty());
  }
  {
    SCOPED_TRACE("declined: no connector");
    // Linked again, but this connect run prints no connected line. The next block still uses this
    // scenario and therefore checks active, not connected.
    folder_.scenario("[workspace status]\nstdout_file=linked.json\n[connect]\nnever_exit=1\n");
    dialogs_->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(start().error(), kCancelled);
    EXPECT_EQ(operations(folder_), (std::vector<std::string>{"workspace status", "workspace status"}));
    EXPECT_EQ(*connector_status_snapshot(*cli_.connector->status), ConnectorStatus{});
    EXPECT_FALSE(cli_.busy->load());
  }
  {
    SCOPED_TRACE("stop declined leaves a running connector running; stop without a connector");
    dialogs_->push_message(MessageAnswer::kYes);
    ASSERT_TRUE(start().ok());
    dialogs_->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(stop().error(), kCancelled);
    EXPECT_TRUE(connector_status_snapshot(*cli_.connector->status)->active);
    dialogs_->push_message(MessageAnswer::kYes);
    ASSERT_TRUE(stop().ok());
    dialogs_->push_message(MessageAnswer::kYes);
    // No connector is left at this point, yet stop() succeeds and answers the default status
    // instead of an error.
    auto idle = stop();
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(*idle, ConnectorStatus{});
  }
  {
    SCOPED_TRACE("a broken status lock");
    // Kept last, since a block after it would start with the broken lock.
    cli_.connector->status->lock()->poison();
    EXPECT_EQ(start().error(), kStateUnavailable);
  }
}

}  // namespace
}  // namespace workspace_cli
