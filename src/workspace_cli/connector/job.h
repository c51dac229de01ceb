#pragma once
// The connector's job: the client's half of morvane-guard, the program that
// runs the connector's session so that nothing of it outlives the client.
// The seam with the guard (descriptors, report words, exit codes) is
// guard/protocol.h, which both sides include.
//
// The guard (beside the client) leads a session, and so a process group, of
// its own (where the CPU is shared out by session, its share at the end is
// its own, whatever else the client's session runs) and holds the read end
// of a lifeline pipe whose only write end stays in the client
// (close-on-exec, so no other child ever inherits it). It runs the
// connector's session in a PID namespace of its own (inside a user namespace
// of the user's own uid and gid where the user is not privileged) whose init
// it ends to end every process of it at once; where the machine refuses the
// namespace, it is a child subreaper that stops and kills the whole tree of
// its descendants, whatever group or session they moved to. The connector
// leads a group of its own and is started before the guard reports
// "started" (with the form that runs the session, which the start writes to
// the client's log); when the lifeline ends (the client ended the connector
// or ended itself, SIGKILL included) or the connector exits, the guard ends
// the session and exits. Ending the job means closing the lifeline and
// awaiting the guard's exit; a guard that does not exit in time is killed
// with the connector's group, and a guard that ended otherwise than by
// exiting with kGuardEnded (it gave up at its bound, or was killed from
// outside) has what is left of the connector's group killed here.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/child_io.h"
#include "platform/process.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

inline constexpr char kIsolationFailed[] = "workspace_cli_process_isolation_failed";

// The guard program's file name, looked for beside the client.
inline constexpr char kGuardProgramName[] = "morvane-guard";

// How one job starts.
struct JobStart {
  // nullopt: "morvane-guard" beside the running client, looked up at each
  // start (a regular file, no symbolic link).
  std::optional<std::filesystem::path> guard_program;
  bool walks_tree = false;                    // "--tree": tests only
  std::chrono::milliseconds report{};         // for the guard's report
  std::chrono::milliseconds terminate_limit{};  // after the lifeline's end, before the kills
};

// The running connector's job: the guard (the leader of a session of its own,
// the connector's parent), the connector's pid as the guard reported it, the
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
  std::chrono::milliseconds terminate_limit{};
};

// Starts the guard with `command`'s program, arguments, environment (wiped
// once the guard has its copy) and folder, and reads its report; once it
// reported the connector started, the child holds the connector's pid and
// its two output pipes. Errors: "workspace_cli_process_isolation_failed" (no
// guard program, no pipe, the guard's exec, no report in time or a failed
// step other than the connector's exec: neither a container nor the tree's
// walk, say), "workspace_cli_spawn_failed" (the spawn, the connector's exec),
// "workspace_cli_output_failed" (an output pipe missing). Every failure after
// the guard started ends the job first. Blocks up to `start.report`.
base::Result<std::unique_ptr<ConnectorChild>> start_guard(CliCommand& command, const JobStart& start);

// Once (nothing when already done): closes the lifeline and sends the guard
// SIGTERM (each asks it to end the session), waits on the guard's pidfd for
// its exit up to terminate_limit; unless the guard exited with kGuardEnded
// (it ended the whole session), the connector's group (what is left of it)
// and the guard's group get SIGKILL, a guard still running included; then
// reaps the guard without limit. Results are ignored.
void terminate_connector_job(ConnectorChild& child);
// terminate_connector_job, then closes the lifeline and the pipes still held.
void release_connector_child(ConnectorChild& child);

// Waits for the guard's end, a readable `wake` (-1: none) or `until`,
// without reaping the guard. Where the guard's pidfd cannot tell its end (no
// pidfd, or `query_failed`: the last query was refused), waits at most a
// short while, for the caller to ask again.
void wait_for_guard(const platform::Child& guard, int wake, std::optional<std::chrono::steady_clock::time_point> until,
                    bool query_failed);

}  // namespace workspace_cli
