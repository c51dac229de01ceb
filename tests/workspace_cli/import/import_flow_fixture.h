#pragma once
// What the configure and import flow tests share: the fake program in a
// client folder, answering "workspace status" with a fixed workspace and
// "workspace configure" with a status built from its input; a scripted
// dialog service; the calling page in window "main".
//
// One thread at a time.

#include <memory>
#include <string>

#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli_test {

inline constexpr char kHostedPage[] = "https://morvane.example/workspace";
inline constexpr char kForeignPage[] = "https://evil.example/";
inline constexpr char kStatusAnswer[] =
    R"({"ok":true,"data":{"version":1,"id":"ws_1","name":"Team\u2028fake line","root":"/srv/workspace",)"
    R"("endpoints":[{"name":"old","model":"m","base_url":"https://old.example"}]}})";
// The two status lines of every consent body for kStatusAnswer.
inline constexpr char kEnvironmentLines[] = "环境：Team\\u{2028}fake line (ws_1)\n本机目录：/srv/workspace\n";

struct FlowFixture {
  FlowFixture() {
    folder.file("status.json", kStatusAnswer);
    folder.scenario(
        "[workspace status]\nstdout_file=status.json\n"
        "[workspace configure]\nconfigure_status=1\n"
        "[workspace configure --merge]\nconfigure_status=1\n");
    cli.executable = folder.executable();
    cli.config_dir = folder.config_dir();
  }

  workspace_cli::ConsentCaller caller() const {
    workspace_cli::ConsentCaller c;
    c.dialogs = dialogs;
    c.window = page;
    return c;
  }
  std::shared_ptr<workspace_cli::BusyGuard> guard() {
    auto g = workspace_cli::acquire_busy_guard(cli.busy);
    return g.ok() ? g.value() : nullptr;
  }
  void set_connector_active() {
    auto status = cli.connector->status->lock();
    (*status)->active = true;
    (*status)->state = workspace_cli::ConnectorState::kConnected;
  }
  // The operations the fake was started for, in order.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    std::ifstream in(folder.config_dir() / "fake-runs.txt");
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  CliFolder folder;
  workspace_cli::WorkspaceCli cli;
  std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
  std::shared_ptr<fakes::FakeWebview> page = std::make_shared<fakes::FakeWebview>("main", kHostedPage);
};

}  // namespace workspace_cli_test
