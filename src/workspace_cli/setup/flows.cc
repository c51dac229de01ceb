/*
 * Builds the consent texts and runs the four flows that ask the user before the workspace is
 * changed. Link, allow and unlink share one order: check that the connector is idle, read the
 * current status, show it in a consent dialog and, once the user agreed, run the operation. The
 * status read gets a copy of the guard pointer and the operation gets the flow's own, so the guard
 * stays held while the user decides. Init reads no status; it asks for a folder first and checks
 * the calling page again after its dialogs.
 */
#include "workspace_cli/setup/flows.h"

#include <utility>

#include "base/utf8.h"
#include "workspace_cli/dialog_text.h"
#include "workspace_cli/origin.h"
#include "workspace_cli/picked_path.h"

namespace workspace_cli {
namespace {

// Lists in bodies are joined with U+3001 and no spaces.
constexpr char kListSeparator[] = "、";

}  // namespace

// The dialogs of workspace_cli_init.

namespace {
constexpr char kInitRootPickerTitle[] = "Morvane · 选择本机工作空间目录";
constexpr char kInitTitle[] = "Morvane · 确认本机初始化";
constexpr char kInitAccept[] = "初始化此目录";
}  // namespace

DialogBody init_consent_body(std::string_view name, const std::filesystem::path& root,
                             const std::filesystem::path& config_dir, const std::filesystem::path& program) {
  // Fixed wording goes through add and each variable text through add_value; keep that split when
  // adding a line.
  DialogBody out("是否初始化这个本机工作空间？\n\n");
  out.add("名称：").add_value(name).add("\n");
  // Native paths are bytes that need not be valid UTF-8, so they are decoded lossily. This is for
  // display only: the flow goes on with the undecoded path.
  out.add("目录：").add_value(base::decode_utf8_lossy(root.native())).add("\n");
  out.add("配置目录：").add_value(base::decode_utf8_lossy(config_dir.native())).add("\n");
  out.add("CLI：").add_value(base::decode_utf8_lossy(program.native())).add("\n\n");
  out.add("仅创建独立配置，不覆盖已有配置，不启动 Agent 或云端连接。远程能力默认关闭；本机目录并不构成系统沙箱。");
  return out;
}

base::Result<ChosenRoot> choose_init_root(const ConsentCaller& caller, std::string name,
                                          const std::filesystem::path& program,
                                          const std::filesystem::path& config_dir) {
  // A page that already left is shown nothing.
  TRY_VOID(check_consent_origin(caller));
  platform::FolderDialog picker;
  picker.title = kInitRootPickerTitle;
  picker.parent = caller.window;
  std::optional<std::string> answer = caller.dialogs->pick_folder(picker);
  // No answer and an unusable answer get different codes: cancelled here, invalid root below.
  if (!answer) return base::err(kCancelled);

  std::optional<std::string> path = local_path_from_answer(*answer);
  if (!path) return base::err(kInvalidRoot);
  // The identity found here travels with the path through ChosenRoot into the InitRequest, so
  // workspace_init receives both as they were when the folder was checked.
  TRY(CheckedRoot root, check_workspace_root_identity(std::filesystem::path(std::move(*path))));

  // The page may have left while the picker was open. The body has no size
  // limit here: the name and the root were checked, the two paths are the
  // client's own.
  TRY_VOID(show_consent_dialog(caller, kInitTitle, init_consent_body(name, root.path, config_dir, program),
                               kInitAccept));
  return ChosenRoot{std::move(root), std::move(name)};
}

base::Result<WorkspaceStatus> init_with_consent(ConsentCaller caller, WorkspaceCli cli, std::string name,
                                                std::shared_ptr<BusyGuard> guard, const RunTiming& timing) {
  // Checked again although init_command did so on its copy, since the next line dereferences both
  // optionals.
  TRY_VOID(require_program(cli));
  TRY(ChosenRoot chosen, choose_init_root(caller, std::move(name), *cli.executable, *cli.config_dir));
  // The dialogs can stay open for any length of time. A page that left meanwhile must not have a
  // workspace created for it.
  TRY_VOID(check_consent_origin(caller));
  InitRequest request{std::move(chosen.root.path), std::move(chosen.name), chosen.root.identity};
  return workspace_init(cli, std::move(guard), std::move(request), timing);
}

// The dialogs of workspace_cli_link.

namespace {
constexpr char kLinkTitle[] = "Morvane · 关联本机与云端";
constexpr char kLinkAccept[] = "关联此环境";
}  // namespace

DialogBody link_consent_body(const WorkspaceStatus& status, std::string_view id, std::string_view api_address) {
  DialogBody out = environment_summary(status);
  out.add("\n");
  out.add("目标环境 ID：").add_value(id).add("\n");
  out.add("产品 API：").add_value(api_address).add("\n\n");
  out.add("将替换此本机配置的云端关联，专属连接凭据仅写入本机私密配置，不在命令参数或状态显示。不启动连接器，不开启远程能力。"
          "请确认这是你要关联的同账号环境。");
  return out;
}

base::Result<WorkspaceStatus> link_with_consent(ConsentCaller caller, WorkspaceCli cli, std::string id,
                                                PreparedOperation link, std::shared_ptr<BusyGuard> guard,
                                                const RunTiming& timing) {
  // Comes first, so that a connector in use is reported without running the program or showing a
  // dialog.
  TRY_VOID(check_connector_idle(cli));
  // `guard` is copied on purpose: moving it here would leave the flow without a hold on it during
  // the dialog and with nothing to pass to the final run.
  TRY(WorkspaceStatus current, workspace_status(cli, guard, timing));
  TRY_VOID(request_consent(caller, kLinkTitle, link_consent_body(current, id, product_api_address()), kLinkAccept));
  return run_prepared_operation(cli, std::move(guard), std::move(link), timing);
}

// The dialogs of workspace_cli_allow.

namespace {
constexpr char kAllowTitle[] = "Morvane · 修改本机远程许可";
constexpr char kAllowAccept[] = "保存此许可";
}  // namespace

DialogBody allow_consent_body(const WorkspaceStatus& status, const std::vector<std::string>& capabilities) {
  DialogBody out = environment_summary(status);
  out.add("\n新许可：");
  // An empty list is a real request: it is shown as revoking everything and then passed on to
  // operation::Allow as it is.
  if (capabilities.empty()) {
    out.add("无（撤销全部远程能力）");
  } else {
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
      // The separator goes before each entry but the first, so two entries a and b read a、b.
      if (i > 0) out.add(kListSeparator);
      out.add_value(capabilities[i]);
    }
  }
  out.add("\n\n");
  out.add("开启 Agent/MCP 能力后，同账号远程调用可访问本机文件、网络和系统工具。工作目录不是隔离沙箱；"
         "工具必须已安装、配置及获得必要审批，不会自动登录、继承全局模型凭据或绕过工具审批。"
          "许可仅在下次明确启动连接器后同步云端，此次不启动。");
  return out;
}

base::Result<WorkspaceStatus> allow_with_consent(ConsentCaller caller, WorkspaceCli cli,
                                                 std::vector<std::string> capabilities,
                                                 std::shared_ptr<BusyGuard> guard, const RunTiming& timing) {
  TRY_VOID(check_connector_idle(cli));
  TRY(WorkspaceStatus current, workspace_status(cli, guard, timing));
  // The text is built before the list is moved into the operation, so the user agrees to the same
  // entries that are then passed on.
  TRY_VOID(request_consent(caller, kAllowTitle, allow_consent_body(current, capabilities), kAllowAccept));
  return run_workspace_operation(cli, std::move(guard), operation::Allow{std::move(capabilities)}, timing);
}

// The dialogs of workspace_cli_unlink.

namespace {
constexpr char kUnlinkTitle[] = "Morvane · 解除本机关联";
constexpr char kUnlinkAccept[] = "解除本机关联";
}  // namespace

DialogBody unlink_consent_body(const WorkspaceStatus& status) {
  DialogBody out = environment_summary(status);
  out.add("\n");
  out.add("仅删除此本机配置的 API 地址和连接凭据，不删除云端环境，也不撤销服务端凭据。要彻底撤销请在云端删除该环境。"
          "本机文件和许可保持不变。");
  return out;
}

base::Result<WorkspaceStatus> unlink_with_consent(ConsentCaller caller, WorkspaceCli cli,
                                                  std::shared_ptr<BusyGuard> guard, const RunTiming& timing) {
  TRY_VOID(check_connector_idle(cli));
  // Only the consent text uses the status, yet a failed read ends the flow: nobody is asked to
  // confirm unlinking a workspace that could not be read.
  TRY(WorkspaceStatus current, workspace_status(cli, guard, timing));
  TRY_VOID(request_consent(caller, kUnlinkTitle, unlink_consent_body(current), kUnlinkAccept));
  return run_workspace_operation(cli, std::move(guard), operation::Unlink{}, timing);
}

}  // namespace workspace_cli
