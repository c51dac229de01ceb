#pragma once
// The workspace operations: each turns one request of the page into one run
// of the workspace CLI program and reads its answer as a WorkspaceStatus.
// Besides workspace_status (status.h) there are workspace_init and
// run_workspace_operation with its five kinds of change, and the input checks
// the commands also run before they ask the user anything.
//
// Every operation runs on the blocking thread of its command while the
// command holds the busy flag; none of them shows a dialog. The checks are
// pure (check_workspace_root reads the file system) and run on any thread.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

inline constexpr char kInvalidName[] = "workspace_cli_invalid_name";
inline constexpr char kInvalidRoot[] = "workspace_cli_invalid_root";
inline constexpr char kRootChanged[] = "workspace_cli_root_changed";
inline constexpr char kInvalidLink[] = "workspace_cli_invalid_link";
inline constexpr char kInvalidCapabilities[] = "workspace_cli_invalid_capabilities";
inline constexpr char kHostExecutionUnavailable[] = "workspace_cli_windows_host_execution_unavailable";
inline constexpr char kConnectorRunning[] = "workspace_cli_connector_running";
inline constexpr char kInitFailed[] = "workspace_cli_init_failed";
inline constexpr char kConfigureFailed[] = "workspace_cli_configure_failed";
inline constexpr char kLinkFailed[] = "workspace_cli_link_failed";
inline constexpr char kUnlinkFailed[] = "workspace_cli_unlink_failed";
inline constexpr char kAllowFailed[] = "workspace_cli_allow_failed";

inline constexpr std::size_t kWorkspaceNameMaxBytes = 256;
inline constexpr std::size_t kWorkspaceRootMaxBytes = 4096;
inline constexpr std::size_t kMaxCapabilities = 5;
inline constexpr std::size_t kTokenMinBytes = 32;
inline constexpr std::size_t kTokenMaxBytes = 4096;

// The product API address handed to "link" and shown in its consent dialog:
// the hosted web application's origin followed by "/api".
std::string product_api_address();

// Which folder a path named when it was checked: a folder swapped in at the
// same path afterwards has another device or inode.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// A workspace root as check_workspace_root_identity found it.
struct CheckedRoot {
  std::filesystem::path path;  // canonical: absolute, links resolved
  FolderIdentity identity;
};

// What workspace_init needs: the folder the user chose, as checked then, and
// the trimmed name.
struct InitRequest {
  std::filesystem::path root;
  std::string name;
  // The folder's identity when it was chosen; absent only for callers that
  // had no chance to take it (then only the path is compared).
  std::optional<FolderIdentity> identity;
};

// The five kinds of change run_workspace_operation makes. The configure
// kinds are built by the trusted-file import (Configure, the file's
// document) and by workspace_cli_configure (ConfigureMerge, the draft's
// request text); their input is a JSON text handed on unread.
namespace operation {
struct Configure {
  std::string input;
};
struct ConfigureMerge {
  std::string input;
};
struct Link {
  std::string id;
  std::string token;  // only ever written to the run's standard input
};
struct Unlink {};
struct Allow {
  std::vector<std::string> capabilities;
};
}  // namespace operation

using WorkspaceOperation = std::variant<operation::Configure, operation::ConfigureMerge, operation::Link,
                                        operation::Unlink, operation::Allow>;

// A run ready to start: the command with the operation's arguments, its
// standard input (none, the JSON text or the token) and the code
// read_workspace_status answers for a failure the program reports.
struct PreparedOperation {
  CliCommand command;
  std::optional<std::string> input;
  std::string_view failure_code;
};

// The command of `operation` on top of workspace_cli_command:
//   Configure       "workspace" "configure"            input: the JSON text
//   ConfigureMerge  "workspace" "configure" "--merge"  input: the JSON text
//   Link            "workspace" "link" "--api" <product_api_address()> "--id" <id>
//                                                      input: the token's bytes, nothing added
//   Unlink          "workspace" "unlink"
//   Allow           "workspace" "allow" <each capability in order>
// Link first checks the id (is_valid_workspace_id) and then the token (32 to
// 4,096 bytes, each 0x21..0x7E): "workspace_cli_invalid_link". Allow runs
// check_capabilities first. The error text never holds the token.
base::Result<PreparedOperation> build_operation_command(const std::filesystem::path& executable,
                                                        const std::filesystem::path& config_dir,
                                                        WorkspaceOperation operation);

// More than 5 entries, an entry that is not byte for byte one of the five
// capability words, or a repeated entry: "workspace_cli_invalid_capabilities".
// A valid list with entries: "workspace_cli_windows_host_execution_unavailable"
// (no capability can be granted from this client). The empty list passes.
base::Result<void> check_capabilities(const std::vector<std::string>& capabilities);

// The name without leading and trailing white space, when the name as given
// is at most 256 bytes, not blank, free of control characters anywhere and
// of bidirectional formatting characters; else "workspace_cli_invalid_name".
base::Result<std::string> check_workspace_name(std::string_view name);

// The canonical form of `path` (realpath: absolute, every link resolved)
// when it is valid UTF-8, an existing folder, at most 4,096 bytes, not blank
// and free of control and bidirectional formatting characters; with the
// folder's device and inode, taken from the canonical path right after it was
// resolved. Any failure: "workspace_cli_invalid_root".
base::Result<CheckedRoot> check_workspace_root_identity(const std::filesystem::path& path);
// The same, only the path.
base::Result<std::filesystem::path> check_workspace_root(const std::filesystem::path& path);

// The connector check of the changing operations and consent bodies: a
// broken status lock "workspace_cli_state_unavailable", an active connector
// "workspace_cli_connector_running".
base::Result<void> check_connector_idle(const WorkspaceCli& cli);

// Initialises the workspace in `request.root`: the connector check, the
// program and folder ("workspace_cli_unavailable",
// "workspace_cli_config_unavailable"), check_workspace_root again, whose
// path must equal the request's component by component (platform::same_path)
// and whose folder must be the one chosen ("workspace_cli_root_changed"; the
// program is not run), the run "workspace" "init" "--root" <root> "--name"
// <name>, its answer read with "workspace_cli_init_failed", and the answer
// must name the same root (as paths, so "/w/root/" and "/w/./root" are
// "/w/root"), the same name (byte for byte) and no capability
// ("workspace_cli_invalid_output"). Model-key availability is not filled in.
// `guard` is handed to the run.
base::Result<WorkspaceStatus> workspace_init(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                             InitRequest request, const RunTiming& timing = {});

// Runs one change: the connector check, the program and folder,
// build_operation_command, the run with the prepared input, its answer read
// with the operation's failure code, then fill_key_availability. The
// answer of the changing run is the new state. `guard` is handed to the run.
base::Result<WorkspaceStatus> run_workspace_operation(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                                      WorkspaceOperation operation, const RunTiming& timing = {});
// The same for an operation whose command line build_operation_command has
// already built from this copy's program and folder: the connector check,
// then the run and its answer as above.
base::Result<WorkspaceStatus> run_prepared_operation(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                                     PreparedOperation prepared, const RunTiming& timing = {});

}  // namespace workspace_cli
