/*
 * Starts and stops the connector after asking the user, and reports its state. The start and stop
 * bodies read the inputs and the dialog service, then pass a command to the shared frame, whose
 * work builds the consent caller and runs the blocking function. The status body takes the
 * synchronous path and asks nothing. All three answer with the same state JSON, so the page reads
 * them alike.
 */
#include "workspace_cli/connector/commands.h"

#include <utility>

#include "workspace_cli/commands.h"
#include "workspace_cli/commands_sync.h"
#include "workspace_cli/dialog_text.h"

namespace workspace_cli {
namespace {

// The writer returns a whole JSON object, so it is put in raw; an error passes through without
// reaching the lambda.
command::CommandResult connector_result(base::Result<ConnectorStatus> status) {
  return command::CommandResult::from(std::move(status), [](base::JsonWriter& w, const ConnectorStatus& s) {
    w.raw(write_connector_state_json(s));
  });
}

command::CommandFuture connector_body(const command::CommandRun& run, bool start) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(run.call());
  // Only the chosen branch is evaluated, so the dialog service is moved once.
  return run_workspace_frame(std::move(inputs).value(),
                             start ? connector_start_command(std::move(dialogs)) : connector_stop_command(std::move(dialogs)));
}

}  // namespace

DialogBody connector_start_consent_body(const WorkspaceStatus& status) {
  DialogBody capabilities;
  for (const std::string& c : status.allowed_capabilities) {
    // The separator goes in before each entry but the first, so the capabilities "a" and "b" read
    // "a、b" with nothing trailing.
    if (!capabilities.text().empty()) capabilities.add("、");
    capabilities.add_value(c);
  }
  // An empty list gets a fixed text, so the user sees that nothing is allowed instead of a blank
  // after the label.
  if (capabilities.text().empty()) capabilities.add("无（仅连接状态）");
  DialogBody body = environment_summary(status);
  body.add("\n");
  body.add("是否启动出站 CLI 连接器？\n");
  body.add("已许可能力：").add(capabilities).add("\n");
  body.add("\n");
  body.add("同账号远程任务可使用这些能力访问宿主机文件、网络及系统工具；目录不是沙箱。仅传入本次原生导入的模型密钥，"
           "不继承全局账号。连接器仅在桌面应用运行期间保持；不会自动重连或自动启动，不代表模型/审批已可用。");
  return body;
}

DialogBody connector_stop_consent_body() {
  return DialogBody("是否停止此桌面应用启动的连接器？\n"
                    "\n"
                    "将取消正在处理的任务并停止接收新调用。已执行的主机操作不会撤销，未送达的完成结果由 CLI "
                    "的本机恢复记录保留。其他自行启动的 CLI 不受影响。");
}

// The checks that need no answer from the user come first, so the dialog appears only for a linked
// workspace with no active connector. The guard share is held while the dialog is open.
base::Result<ConnectorStatus> start_connector_with_consent(ConsentCaller caller, WorkspaceCli cli,
                                                           std::shared_ptr<BusyGuard> guard,
                                                           const ConnectorOptions& options,
                                                           const RunTiming& timing) {
  // Every way out releases the copy's references before the guard share,
  // and the window last (the caller goes with this frame).
  const auto answer = [&cli, &guard](base::Result<ConnectorStatus> r) {
    cli = WorkspaceCli{};
    guard.reset();
    return r;
  };
  auto snapshot = connector_status_snapshot(*cli.connector->status);
  if (!snapshot.ok()) return answer(std::move(snapshot).take_error());
  // This look can be out of date by the time the user answers, so connector_start tests again
  // under the process lock. Here it spares the user a question that could only end in an error.
  if (snapshot->active) return answer(base::err(kConnectorRunning));
  // The guard is passed as a further share and not moved, since this function still needs its own
  // after the status run.
  auto status = workspace_status(cli, guard, timing);
  if (!status.ok()) return answer(std::move(status).take_error());
  if (!status->linked) return answer(base::err(kNotLinked));
  auto consent = request_consent(caller, kConnectorStartTitle, connector_start_consent_body(*status),
                                 kConnectorStartAccept);
  if (!consent.ok()) return answer(std::move(consent).take_error());
  // The command is built only after consent, because its environment carries the session's model
  // keys. connector_start wipes those strings however it ends.
  auto command = connector_command(cli);
  if (!command.ok()) return answer(std::move(command).take_error());
  // Success means that the threads are running, not that a connection exists: the status returned
  // says starting, and the supervisor sets connected later, once the connector reports it.
  auto started = connector_start(*cli.connector, std::move(command).value(), options);
  // On success the guard share goes first, then the status and the copy.
  guard.reset();
  return started;
}

// No workspace status is read first, so a connector can be stopped even when that run would fail.
// Without consent the function returns before connector_stop and the connector is left as it was.
base::Result<ConnectorStatus> stop_connector_with_consent(ConsentCaller caller,
                                                          std::shared_ptr<ConnectorHandle> connector,
                                                          std::shared_ptr<BusyGuard> guard) {
  auto consent = request_consent(caller, kConnectorStopTitle, connector_stop_consent_body(), kConnectorStopAccept);
  if (!consent.ok()) return std::move(consent).take_error();
  auto stopped = connector_stop(*connector);
  guard.reset();
  return stopped;
}

WorkspaceCommand<> connector_start_command(std::shared_ptr<platform::DialogService> dialogs, ConnectorOptions options,
                                           const RunTiming& timing) {
  WorkspaceCommand<> c;
  c.work = [dialogs = std::move(dialogs), options = std::move(options), timing](FrameHandoff handoff, NoArgs) {
    // The caller is built from the whole handoff, so this must stay ahead of the moves out of its
    // members below.
    ConsentCaller caller = caller_of(dialogs, handoff);
    return connector_result(start_connector_with_consent(std::move(caller), std::move(handoff.cli),
                                                         std::move(handoff.guard), options, timing));
  };
  return c;
}

WorkspaceCommand<> connector_stop_command(std::shared_ptr<platform::DialogService> dialogs) {
  WorkspaceCommand<> c;
  c.work = [dialogs = std::move(dialogs)](FrameHandoff handoff, NoArgs) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    // Only the connector handle goes on; the rest of the copy stays here.
    std::shared_ptr<ConnectorHandle> connector = handoff.cli.connector;
    return connector_result(stop_connector_with_consent(std::move(caller), std::move(connector),
                                                        std::move(handoff.guard)));
  };
  return c;
}

command::CommandFuture workspace_cli_connector_start_body(const command::CommandRun& run) {
  return connector_body(run, true);
}

command::CommandFuture workspace_cli_connector_stop_body(const command::CommandRun& run) {
  return connector_body(run, false);
}

// A start answers before the connection is made, so this is where the page can see the state go
// from starting to running or failed.
command::CommandFuture workspace_cli_connector_status_body(const command::CommandRun& run) {
  return run_workspace_sync<ConnectorStatus>(
      run, [](const platform::WebviewRef& w, const WorkspaceCli& cli) { return workspace_cli_connector_status(w, cli); },
      write_connector_state_json);
}

}  // namespace workspace_cli
