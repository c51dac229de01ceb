#pragma once
// The outbound connector: the workspace CLI program run with "connect", at
// most one per client, under supervision.
//
// The connector runs under morvane-guard (beside the client), which leads a
// process group of its own and holds the read end of a lifeline pipe whose
// only write end stays in the client (close-on-exec, so no other child ever
// inherits it). The guard runs the connector's session in a PID namespace of
// its own (inside a user namespace of the user's own uid and gid where the
// user is not privileged) whose init it ends to end every process of it at
// once; where the machine refuses the namespace, it is a child subreaper
// that stops and kills the whole tree of its descendants, whatever group or
// session they moved to. The connector leads a group of its own and is
// started before the guard reports "started"; when the lifeline ends (the
// client ended the connector or ended itself, SIGKILL included) or the
// connector exits, the guard ends the session and exits. Ending the
// connector here means closing the lifeline and awaiting the guard's exit;
// a guard that does not exit in time is killed with the connector's group,
// and a guard that ended otherwise than by exiting with 0 (killed from
// outside, say) has what is left of the connector's group killed here.
// Should a pipe still be held after that, the output threads end through
// their cancel descriptor.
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
#include "workspace_cli/operations.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

inline constexpr char kNotLinked[] = "workspace_cli_not_linked";
inline constexpr char kIsolationFailed[] = "workspace_cli_process_isolation_failed";
inline constexpr char kConnectorExited[] = "workspace_cli_connector_exited";
inline constexpr char kConnectionTimeout[] = "workspace_cli_connection_timeout";
inline constexpr char kConnectionFailed[] = "workspace_cli_connection_failed";

// The guard program's file name, looked for beside the client.
inline constexpr char kGuardProgramName[] = "morvane-guard";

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

// The running connector's process record: the guard (the leader of a group
// of its own, the connector's parent), the connector's pid as the guard reported it, the
// client's end of the lifeline and the output pipes not yet taken. One owner
// at a time; releasing it runs release_connector_child.
struct ConnectorChild {
  ConnectorChild() = default;
  ConnectorChild(const ConnectorChild&) = delete;
  ConnectorChild& operator=(const ConnectorChild&) = delete;
  ~ConnectorChild();

  platform::Child guard;
  pid_t connector_pid = -1;
  platform::UniqueFd lifeline;  // write end; closing it ends the connector's session
  platform::UniqueFd stdout_pipe, stderr_pipe;
  bool terminated = false;
  ConnectorTiming timing;
};

// Once (nothing when already done): closes the lifeline and sends the guard
// SIGTERM (each asks it to end the session), waits on the
// guard's pidfd for its exit up to terminate_limit; unless the guard exited
// with 0 (it ended the whole session), the connector's group (what is left
// of it) and the guard's group get SIGKILL, a guard still running included;
// then reaps the guard without limit. Results are ignored.
void terminate_connector_job(ConnectorChild& child);
// terminate_connector_job, then closes the lifeline and the pipes still held.
void release_connector_child(ConnectorChild& child);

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
