#pragma once
// workspace_cli_import: the user picks a trusted configuration file, its
// summary is confirmed, the workspace is configured from it (the CLI
// program's plain configure, which replaces the configuration), and its
// model keys stay in memory for this run only (SessionModelKeys), from
// where the connector receives them when it next starts.
//
// The body runs on a worker of the run time; the blocking work on the
// blocking pool. Locks are held only for short steps, never across a
// dialog or a CLI run.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "command/command_task.h"
#include "platform/dialogs.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/import/convert.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"

namespace workspace_cli {

inline constexpr char kImportFailed[] = "workspace_cli_import_failed";

inline constexpr char kImportPickerTitle[] = "Morvane · 选择本机可信配置 JSON（不要选择陌生文件）";
inline constexpr char kImportFilterName[] = "JSON 配置";
inline constexpr char kImportFilterExtension[] = "json";
inline constexpr char kImportConsentTitle[] = "Morvane · 导入本机可信配置";
inline constexpr char kImportConsentAccept[] = "信任并导入此文件";
inline constexpr char kImportConsentClosing[] =
    "此文件可指定 MCP 可执行文件及参数、插件和账号附件；它们可能访问宿主机。仅导入你已审查的文件。"
    "账号附件将仅复制指定凭据文件到独立状态；不会继承 HOME 或全局账号。api_key 仅保留在本次桌面会话内，"
    "不返回网页、不写入 CLI 配置；退出后需重新导入。外部环境变量引用不会继承，可能不可用。"
    "不会初始化目录、扩大远程许可、启动连接或安装工具。";

// The consent body: `environment` (two lines), "文件：" and the file's
// canonical path (a value), an empty line, the file's summary lines, an
// empty line and the closing paragraph.
DialogBody import_consent_body(DialogBody environment, std::string_view canonical_path,
                               const DialogBody& consent_lines);

// Removes, wiping its key, every entry for which no endpoint of `endpoints`
// has the entry's name and that name's desktop key variable as api_key_env.
// The caller holds the SessionModelKeys lock.
void retain_session_keys(std::map<std::string, std::string>& keys, const std::vector<EndpointStatus>& endpoints);

// Puts `imported` into `keys`, each replacing (and wiping) the key held
// under the same name, then retain_session_keys with `endpoints`. Takes the
// lock of `store` for these two steps only. Error:
// "workspace_cli_state_unavailable" (a broken lock; nothing stored).
base::Result<void> store_session_keys(SessionModelKeys& store, const std::map<std::string, SecretText>& imported,
                                      const std::vector<EndpointStatus>& endpoints);

struct ImportTiming {
  RunTiming run;                  // each CLI run
  size_t file_cap = kImportFileCap;  // bytes read from the chosen file
};

// The blocking work, in this order; the first failure ends it with its code:
//  - the connector check ("workspace_cli_state_unavailable",
//    "workspace_cli_connector_running");
//  - workspace_status with a share of the guard (its code; nothing shown);
//  - the caller's origin, then the open-file picker (title and one filter
//    "JSON 配置" / "json", no start folder, parent the calling window);
//    nothing chosen: "workspace_cli_cancelled";
//  - the answer as a local path (import_path_from_answer);
//  - the caller's origin again ("workspace_cli_origin_denied");
//  - canonical_import_path, then open_import_file and read_file_capped
//    ("workspace_cli_invalid_import", "workspace_cli_output_failed",
//    "workspace_cli_output_limit");
//  - convert_native_import (its codes); the file's bytes are wiped;
//  - the consent "Morvane · 导入本机可信配置" / "信任并导入此文件" (its codes);
//  - run_workspace_operation with Configure and the document, the guard;
//  - store_session_keys with the new status's endpoints;
//  - fill_key_availability, then the status.
// Nothing changes before the configure run. A failure after it leaves the
// CLI configuration changed.
base::Result<WorkspaceStatus> import_trusted_configuration(ConsentCaller caller, WorkspaceCli cli,
                                                           std::shared_ptr<BusyGuard> guard,
                                                           const ImportTiming& timing = {});

// The particulars of workspace_cli_import: no argument and no check of its
// own.
WorkspaceCommand<> import_command(std::shared_ptr<platform::DialogService> dialogs, const ImportTiming& timing = {});

}  // namespace workspace_cli
