#pragma once
// Short runs of the workspace CLI program: the base command, the run itself
// with its three pipe threads, and the names of the model-key variables.
//
// A run starts the program with exactly the command's argv and environment,
// in its own process group, feeds it the optional input, keeps at most
// 65,536 bytes of its standard output, reads and drops up to 8,192 bytes of
// its standard error, and waits at most the deadline (5 s from the start of
// the pipe threads) for output, input and exit to complete. On every way out
// after the start the child's whole process group is killed before the child
// is reaped, and a per-run cancel descriptor is signalled that the pipe
// threads poll together with their pipe, so a grandchild that keeps the pipes
// open holds neither the run nor the busy flag. A grandchild that left the
// group (setsid) survives the kill, but the threads still end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

inline constexpr char kInputLimit[] = "workspace_cli_input_limit";
inline constexpr char kSpawnFailed[] = "workspace_cli_spawn_failed";
inline constexpr char kOutputFailed[] = "workspace_cli_output_failed";
inline constexpr char kOutputLimit[] = "workspace_cli_output_limit";
inline constexpr char kInputFailed[] = "workspace_cli_input_failed";
inline constexpr char kWaitFailed[] = "workspace_cli_wait_failed";
inline constexpr char kTimeout[] = "workspace_cli_timeout";

inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::size_t kMaxStdoutBytes = 65536;
inline constexpr std::size_t kMaxStderrBytes = 8192;

// The environment variable kept for CLI runs when the client has it.
inline constexpr char kSystemRootVariable[] = "SystemRoot";

// A process command of the workspace CLI program. One thread at a time.
struct CliCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // "NAME=value"; the child gets exactly these
  std::optional<std::filesystem::path> cwd;
  bool stdin_piped = false;       // else the null device
};

// `executable` with "--config-dir" `config_dir`, an empty environment plus
// "SystemRoot" when the client has it (read now), the executable's folder as
// working directory (unset when it has none), standard input the null
// device. Callers append their operation's arguments.
CliCommand workspace_cli_command(const std::filesystem::path& executable, const std::filesystem::path& config_dir);
// The same with the client's "SystemRoot" given (nullopt: not set).
CliCommand workspace_cli_command(const std::filesystem::path& executable, const std::filesystem::path& config_dir,
                                 const std::optional<std::string>& system_root);

struct CliRunOutput {
  bool exit_ok = false;      // the exit code was 0
  std::string stdout_bytes;  // at most 65,536 bytes
};

enum class PipeStream { kStdout = 0, kStderr = 1, kStdin = 2 };

// Time limits of a run; tests shorten them.
struct RunTiming {
  std::chrono::milliseconds deadline{5000};  // from the start of the pipe threads
  std::chrono::milliseconds poll{10};        // the longest wait between two looks
  // After the child has been ended, how long the run waits for its pipe
  // threads to end (they are told to stop); the busy flag is normally clear
  // when the run answers. A thread still running after it keeps its guard
  // share until it ends.
  std::chrono::milliseconds settle{100};
  // The clock the deadline is read on; unset: the monotonic clock. Tests
  // give one that starts counting only once their program has started.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Tests only (unset in the client): called on each pipe thread once its
  // report is sent, before it lets go of its guard share and its sender, so
  // a test can hold a thread past the run's answer. Each thread gets a copy.
  std::function<void(PipeStream)> pipe_thread_reported;
};

// Starts `command` (its standard input switched to piped when there is
// input), runs it to its end and answers its exit outcome and output. A
// non-zero exit code is no failure here. `guard` is taken over: the run and
// its pipe threads hold it, so the busy flag stays set until every pipe
// thread has ended. Errors: "workspace_cli_input_limit" (over 65,536 input
// bytes; nothing started), "workspace_cli_spawn_failed",
// "workspace_cli_output_failed", "workspace_cli_output_limit",
// "workspace_cli_input_failed", "workspace_cli_wait_failed",
// "workspace_cli_timeout". Blocks the calling thread up to the deadline plus
// one poll and the final reap; any thread but the main thread.
base::Result<CliRunOutput> run_workspace_cli(CliCommand& command, std::shared_ptr<BusyGuard> guard,
                                             std::optional<std::string> input, const RunTiming& timing = {});

// One message of a pipe thread to its run.
struct PipeResult {
  PipeStream stream = PipeStream::kStdout;
  // Bytes (empty for standard error and input on success), or an error code.
  std::variant<std::string, base::Error> outcome;
};

// Reads `pipe` to its end, at most `limit` + 1 bytes, and closes it. While
// waiting it also watches `cancel` (-1: none); a readable `cancel` ends the
// read with "workspace_cli_output_failed". Errors:
// "workspace_cli_output_limit" (more than `limit` bytes),
// "workspace_cli_output_failed" (a read error).
base::Result<std::string> read_pipe_limited(platform::UniqueFd pipe, std::size_t limit, int cancel = -1);

// Writes all of `input` to `pipe`, then releases the input and closes the
// pipe so the reader sees the end. `cancel` as for read_pipe_limited. Error:
// "workspace_cli_input_failed" (a failed or zero-byte write, or the cancel).
base::Result<void> write_pipe_input(platform::UniqueFd pipe, std::string input, int cancel = -1);

}  // namespace workspace_cli
