#pragma once
// The Docker runner: one run of the Docker command-line program per command
// line, its outcome as Docker's trimmed standard output or one error code.
//
// Thread-safe; `run_docker` blocks its caller until Docker has ended (or
// its time limit, when one is given, has passed). Call it only from blocking
// work, never on the main thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_sandbox/docker_lines.h"

namespace local_sandbox {

inline constexpr std::string_view kDockerUnavailable = "docker_unavailable";
// A run that outlived its time limit: Docker was killed. Never reaches the
// page; the status probe turns it into "nothing available".
inline constexpr std::string_view kDockerTimedOut = "docker_timed_out";

struct DockerContext {
  // The client's environment as "NAME=value" entries; "docker" is sought
  // in the absolute entries of its PATH. nullopt: the process environment,
  // read at each run.
  std::optional<std::vector<std::string>> environment;
  // nullopt: wait as long as Docker runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // How long the pipes are still read once Docker has exited; a process
  // that inherited them cannot hold the run longer.
  std::chrono::milliseconds drain_after_exit{1000};
  // Standard output kept; the rest is read and dropped. Standard error is
  // read and dropped whole.
  std::size_t max_stdout = 1u << 20;
};

// What a successful run answers for Docker's standard output: the bytes
// decoded as UTF-8 (each ill-formed sequence becomes U+FFFD), White_Space
// trimmed at both ends.
std::string docker_output_text(std::string_view stdout_bytes);

// "docker_" + the first argument + "_failed".
std::string docker_failure_code(const DockerLine& line);

// The process environment as "NAME=value" entries, in order.
std::vector<std::string> client_environment();

// `base` with each pair, in list order, replacing every entry of its name,
// appended after the inherited entries. `base` is a copy; nothing of the
// client's own environment changes.
std::vector<std::string> overlay_environment(std::vector<std::string> base, const std::vector<EnvPair>& pairs);

// The executable regular file "docker" in the first absolute entry of the
// PATH in `environment` that holds one; relative and empty entries are
// skipped.
std::optional<std::filesystem::path> find_docker(const std::vector<std::string>& environment);

// Runs Docker with `line`: found as above and started by that path with
// exactly `line.args` after argv[0], standard input /dev/null, no working
// directory of its own, the environment overlaid with `line.env`. Exit 0:
// standard output decoded as UTF-8 (invalid sequences become U+FFFD) and
// trimmed of White_Space. Any other exit, a death by signal included:
// "docker_<first argument>_failed". Docker missing, not started or its
// outputs not collected: "docker_unavailable". Past the time limit:
// "docker_timed_out".
base::Result<std::string> run_docker(const DockerLine& line, const DockerContext& context = {});

}  // namespace local_sandbox
