#pragma once
// The state object of the workspace commands and its shared parts: the busy
// flag and its guard, the imported model keys, and the connector's records
// (connector_handle.h).

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "workspace_cli/connector_handle.h"

namespace workspace_cli {

inline constexpr char kBusy[] = "workspace_cli_busy";

// The name of the workspace CLI program, looked for in the client's own folder.
inline constexpr char kProgramName[] = "morvane";
// The CLI configuration folder's name under the application data folder.
inline constexpr char kConfigFolderName[] = "workspace-cli";

// Thread-safe. Endpoint name -> model API key, imported during this run and
// never written anywhere.
using SessionModelKeys = base::Guarded<std::map<std::string, std::string>>;

inline constexpr char kDesktopKeyPrefix[] = "MORVANE_DESKTOP_KEY_";

// "MORVANE_DESKTOP_KEY_" and the upper-case hex SHA-256 of the name's bytes
// (84 characters): the variable that carries an endpoint's imported key.
std::string desktop_key_variable_name(std::string_view endpoint_name);

// The busy flag shared by every copy of WorkspaceCli.
using BusyFlag = std::atomic<bool>;

// Thread-safe. Proof that its holder owns the busy flag; handed around as
// std::shared_ptr<BusyGuard> (the command's blocking work, the pipe threads
// of its CLI runs). Releasing the last reference clears the flag.
class BusyGuard {
 public:
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard();

 private:
  friend base::Result<std::shared_ptr<BusyGuard>> acquire_busy_guard(std::shared_ptr<BusyFlag> flag);
  explicit BusyGuard(std::shared_ptr<BusyFlag> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<BusyFlag> flag_;
};

// Sets `flag` from false to true in one step and returns the guard that owns
// it, or "workspace_cli_busy" at once when it was already set (no waiting).
base::Result<std::shared_ptr<BusyGuard>> acquire_busy_guard(std::shared_ptr<BusyFlag> flag);

// Copies are cheap and may go to any thread. The plain fields never change
// after building; the three shared parts are thread-safe and are the same
// objects in every copy. A default-built value has fresh shared parts and no
// program, folder or search path.
struct WorkspaceCli {
  // Canonical path of the workspace CLI program beside the client; absent
  // when it is missing or not a regular file.
  std::optional<std::filesystem::path> executable;
  // <application data folder>/workspace-cli; absent when that folder is
  // unknown or relative. Neither created nor checked.
  std::optional<std::filesystem::path> config_dir;
  std::shared_ptr<BusyFlag> busy = std::make_shared<BusyFlag>(false);
  std::shared_ptr<ConnectorHandle> connector = std::make_shared<ConnectorHandle>();
  std::shared_ptr<SessionModelKeys> session_keys = std::make_shared<SessionModelKeys>();
  // The connector's "PATH": the absolute entries of the client's PATH, in
  // order, joined with ':' (platform::env::join_absolute_path_entries);
  // possibly empty.
  std::string path_env;
};

// A second WorkspaceCli with its own copies of the plain fields and the same
// shared parts.
inline WorkspaceCli workspace_cli_copy(const WorkspaceCli& cli) { return cli; }

// What workspace_cli_new reads from the running process.
struct HostFacts {
  std::optional<std::filesystem::path> client_executable;  // nullopt when unknown
  std::string path_var;                                     // empty when PATH is unset
};

// The running client's file (/proc/self/exe) and its PATH.
HostFacts current_host_facts();

// Builds the state object; never fails. Absent parts are left absent
// without a message.
WorkspaceCli workspace_cli_new(const std::optional<std::filesystem::path>& app_data_dir,
                               const HostFacts& host);
// The same with current_host_facts().
WorkspaceCli workspace_cli_new(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace workspace_cli
