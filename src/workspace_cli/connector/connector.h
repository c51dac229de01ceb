#pragma once
// The outbound connector: the workspace CLI program run with "connect", at
// most one per client, under supervision.
//
// The connector runs under morvane-guard (job.h: the guard's start, its
// report and the job's end), which ends the connector's whole session when
// the client ends it, when the client ends, or when the connector exits.
// Should a pipe still be held after the job's end, the output threads end
// through their cancel descriptor.
//
// Each start makes two output threads (standard output: the connector's
// event lines; standard error: drained and dropped) and one supervisor
// thread, all detached. The supervisor waits on the guard's pidfd and its
// wake-up signal, ends the connector and writes
// the final status; it sets `finished` at its very end, always after both
// output threads have returned.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/one_shot.h"
#include "base/result.h"
#include "platform/child_io.h"
#include "platform/process.h"
#include "workspace_cli/connector/job.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

inline constexpr char kNotLinked[] = "workspace_cli_not_linked";
inline constexpr char kConnectorExited[] = "workspace_cli_connector_exited";
inline constexpr char kConnectionTimeout[] = "workspace_cli_connection_timeout";
inline constexpr char kConnectionFailed[] = "workspace_cli_connection_failed";

inline constexpr std::size_t kConnectorLineLimit = 4096;     // one line, its line feed included
inline constexpr std::size_t kConnectorOutputLimit = 65536;  // all of standard output, or of standard error
inline constexpr std::size_t kConnectorReadBuffer = 8192;
inline constexpr std::size_t kConnectorStderrBuffer = 2048;

// Time limits of one connector; tests shorten them.
struct ConnectorTiming {
  std::chrono::milliseconds report{5000};             // the guard's "started" report
  std::chrono::milliseconds connect{30000};           // from the supervisor's start to "connected"
  std::chrono::milliseconds terminate_limit{3000};    // after the lifeline's end, before the kill and the final wait
  std::chrono::milliseconds readers{1000};            // after the termination, for both output threads
  // The clock `connect` is read on, by the supervisor; unset: the monotonic
  // clock. Tests give one that starts counting only once the connector has
  // started.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Starts a detached thread running `body`; false when it cannot be started
// (`body` is then dropped unrun). Tests inject failures.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached_thread(std::function<void()> body);

struct ConnectorOptions {
  // The guard program; nullopt: "morvane-guard" beside the running client,
  // looked up at each start (a regular file, no symbolic link).
  std::optional<std::filesystem::path> guard_program;
  // Tests only: the guard ends the tree of processes by walking it, as it
  // does where the machine allows no namespace ("--tree").
  bool guard_walks_tree = false;
  ConnectorTiming timing;
  ThreadStarter start_thread = start_detached_thread;
};

// Once signalled, every output thread waiting on its pipe wakes and returns.
using platform::CancelSignal;

// The context of one output thread.
struct ConnectorPipeTask {
  platform::UniqueFd pipe;
  bool is_stdout = true;
  std::shared_ptr<ConnectorShared> shared;
};

// The context of the supervisor thread.
struct ConnectorSupervisor {
  std::unique_ptr<ConnectorChild> child;
  std::shared_ptr<ConnectorShared> shared;
  std::shared_ptr<base::Guarded<ConnectorStatus>> status;
  ConnectorTiming timing;
};

// Reads the connector's event lines from `pipe` until its end, a final code
// or `cancel` (-1: none) becomes readable, and closes it. Sets
// `connect_reported` on the connected line; a failure line's code goes to
// `reader_error`, replacing any held, and reading goes on. Either is
// followed by a signal of `wake` when given. Returns nothing
// at the end of the stream, else "workspace_cli_output_failed" (a read
// error or the cancel), "workspace_cli_output_limit",
// "workspace_cli_invalid_output" or "workspace_cli_state_unavailable" (the
// `reader_error` lock is broken).
std::optional<std::string> read_connector_events(platform::UniqueFd pipe, std::atomic<bool>& connect_reported,
                                                 ReaderError& reader_error, int cancel = -1,
                                                 platform::CancelSignal* wake = nullptr);
// Reads and drops standard error until its end or `cancel`, and closes it.
// Returns nothing at the end, "workspace_cli_output_failed" or, past 65,536
// bytes, "workspace_cli_output_limit".
std::optional<std::string> drain_connector_stderr(platform::UniqueFd pipe, int cancel = -1);

// What one event line means; `code` for kFailure.
struct ConnectorLine {
  enum class Kind { kConnected, kStopped, kFailure, kInvalid } kind = Kind::kInvalid;
  std::string code;
};
// One line's text, its line feed included or not.
ConnectorLine classify_connector_line(std::string_view line);
// "/error/id" of a failure line to its code.
std::string connector_error_code(const std::string* error_id);

// Thread bodies; neither lets an exception out.
void connector_pipe_thread(ConnectorPipeTask task) noexcept;
void connector_supervisor(ConnectorSupervisor supervisor) noexcept;

// The connector's command: workspace_cli_command of the copy's program and
// folder with "connect"; "PATH" set to the copy's path_env (also when
// empty), then one desktop_key_variable_name(name)=key variable per
// imported key, in ascending name order (connector_start wipes them).
// Errors: "workspace_cli_unavailable", "workspace_cli_config_unavailable",
// "workspace_cli_state_unavailable" (the keys lock is broken).
base::Result<CliCommand> connector_command(const WorkspaceCli& cli);

// Starts `command` as the connector under the guard and its supervision,
// holding the process lock throughout. Answers the new status (no error,
// "starting", active, not connected). Errors:
// "workspace_cli_state_unavailable", "workspace_cli_connector_running",
// "workspace_cli_spawn_failed" (the connector could not be started, or the
// supervisor thread), "workspace_cli_process_isolation_failed" (no guard
// program, or the guard could not set up the connector's session), and
// "workspace_cli_output_failed" (a pipe missing or an output thread that
// could not start). Every failure after the guard started ends the
// connector's session (terminate_connector_job) before answering. The
// command's environment strings (they carry the model keys) are wiped before
// it answers, whatever the answer. Blocks up to the report deadline; any
// thread but the main thread.
base::Result<ConnectorStatus> connector_start(ConnectorHandle& handle, CliCommand command,
                                              const ConnectorOptions& options = {});

}  // namespace workspace_cli
