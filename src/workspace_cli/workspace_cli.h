#pragma once
// The state object of the workspace commands and its shared parts: the busy
// flag and its guard, the imported model keys, and the connector's process
// and status records with the stop protocol.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/one_shot.h"
#include "base/result.h"
#include "platform/child_io.h"

namespace workspace_cli {

inline constexpr char kStateUnavailable[] = "workspace_cli_state_unavailable";
inline constexpr char kBusy[] = "workspace_cli_busy";
inline constexpr char kStopFailed[] = "workspace_cli_stop_failed";

// The name of the workspace CLI program, looked for in the client's own folder.
inline constexpr char kProgramName[] = "morvane";
// The CLI configuration folder's name under the application data folder.
inline constexpr char kConfigFolderName[] = "workspace-cli";

enum class ConnectorState { kStopped, kStarting, kConnected, kStopping, kFailed };

// The connector's status record. A plain value; the shared one lives behind
// ConnectorHandle::status.
struct ConnectorStatus {
  std::optional<std::string> error;  // a fixed code text of this subsystem
  ConnectorState state = ConnectorState::kStopped;
  bool active = false;     // a connector process is under supervision
  bool connected = false;  // the running connector has reported its connection

  bool operator==(const ConnectorStatus&) const = default;
};

// A code an output thread of the connector ends with, or a failure line's.
using ReaderError = base::Guarded<std::optional<std::string>>;

// Thread-safe. What one started connector's supervisor, its two output
// threads and connector_stop share (shared_ptr, one per start).
struct ConnectorShared {
  // Set by connector_stop (request_stop); the supervisor ends supervision
  // when it sees it.
  std::atomic<bool> stop_requested{false};
  // Set by the standard output thread on the connected line.
  std::atomic<bool> connect_reported{false};
  ReaderError reader_error;
  // Output threads that have returned; the second sets reader_finished.
  std::atomic<int> ended_readers{0};
  base::OneShot reader_finished;
  // Set once by the supervisor at its very end; connector_stop waits on it.
  base::OneShot finished;
  // Makes both output threads return, even from a pipe a process outside
  // the connector's group still holds.
  platform::CancelSignal cancel;
  // Wakes the supervisor: a stop request, the connected line, a code.
  platform::CancelSignal wake;

  void request_stop() {
    stop_requested.store(true, std::memory_order_release);
    wake.signal();
  }
};

// The record of one started connector. Each start stores a fresh record; it
// is never removed. A default-built record has fresh flags.
struct ConnectorProcess {
  std::shared_ptr<ConnectorShared> shared = std::make_shared<ConnectorShared>();
};

// Thread-safe. The connector's records, shared (shared_ptr) by the managed
// WorkspaceCli and every copy of it; the monitor thread of a running
// connector holds its own reference to `status`.
//
// When the last reference goes, the destructor stops the connector as
// connector_stop does (waiting up to 5 s for a running one) and never throws.
// The registered state object lives until the process ends, so this happens
// only to handles built outside it.
struct ConnectorHandle {
  ConnectorHandle() = default;
  ConnectorHandle(const ConnectorHandle&) = delete;
  ConnectorHandle& operator=(const ConnectorHandle&) = delete;
  ~ConnectorHandle();

  // Lock order: `process` before `status`, whenever both are needed. The
  // monitor thread takes only `status`.
  base::Guarded<std::optional<ConnectorProcess>> process;
  std::shared_ptr<base::Guarded<ConnectorStatus>> status =
      std::make_shared<base::Guarded<ConnectorStatus>>();
};

// Thread-safe. Endpoint name -> model API key, imported during this run and
// never written anywhere.
using SessionModelKeys = base::Guarded<std::map<std::string, std::string>>;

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
  // order, joined with ':'; possibly empty.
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

// The absolute entries (those starting with '/') of a PATH value, in order,
// joined with ':'. Empty entries and relative ones are dropped.
std::string join_absolute_path_entries(std::string_view path_var);

// A copy of the connector status taken under its lock, or
// "workspace_cli_state_unavailable" when the lock is broken.
base::Result<ConnectorStatus> connector_status_snapshot(base::Guarded<ConnectorStatus>& status);

struct StopTiming {
  std::chrono::milliseconds deadline{5000};  // one deadline from the stop request
};

// Stops the connector: holds the process lock throughout; with no process
// record, or one already finished, answers the current status at once.
// Otherwise marks an active connector "stopping" and not connected, sets the
// stop request (also when the status lock is broken) and waits for the
// monitor's end report until the deadline, then answers the current status. Errors: "workspace_cli_state_unavailable"
// (a broken process or status lock), "workspace_cli_stop_failed" (the
// deadline passed first). Blocks its thread up to the deadline; any thread.
base::Result<ConnectorStatus> connector_stop(ConnectorHandle& handle, const StopTiming& timing = {});

// connector_stop within one bound for taking the process lock and for the
// wait together: the exit road's stop (a stop command may hold the lock for
// its own 5 s). "workspace_cli_stop_failed" when the lock could not be taken
// in time; past the bound the lifeline still ends the connector with the
// client.
base::Result<ConnectorStatus> connector_stop_within(ConnectorHandle& handle,
                                                    std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

}  // namespace workspace_cli
