/*
 * Runs one Docker command line as a child process and turns its outcome into trimmed text or an
 * error code. The program is looked up in the client's PATH, the line's environment pairs are laid
 * over the client's environment, and the child is spawned with two pipes. A poll loop then watches
 * both pipes and the child's exit until all three are done, a read or poll fails, the time limit
 * passes or the drain period after the exit runs out. The exit status is judged only after that
 * loop.
 */
#include "local_sandbox/docker.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "platform/child_io.h"
#include "platform/env.h"
#include "platform/process.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace local_sandbox {
namespace {

using Clock = std::chrono::steady_clock;

base::Error unavailable() { return base::err(std::string(kDockerUnavailable)); }

std::string_view name_of(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// One pipe of the child, read until its end or until it is closed early.
struct Drain {
  platform::UniqueFd fd;
  platform::BoundedRead read;

  // `keep` bounds what is stored, not what is read: with 0 the pipe is still emptied, so a child
  // that writes a lot does not block on a full pipe.
  Drain(platform::UniqueFd pipe, std::size_t keep) : fd(std::move(pipe)) {
    read.keep = keep;
    read.chunk = 65536;
  }
  bool open() const { return static_cast<bool>(fd); }
  // False when the read failed for a reason other than an interruption.
  bool read_some() {
    switch (read.read_once(fd.get())) {
      case platform::BoundedRead::Step::kData:
      case platform::BoundedRead::Step::kAgain: return true;
      case platform::BoundedRead::Step::kEnd: fd.reset(); return true;
      case platform::BoundedRead::Step::kFailed: fd.reset(); return false;
    }
    return false;
  }
};

// Whether the child has ended, asked without waiting. A query that fails
// counts as not ended, like a child that still runs: the line's time limit,
// when it has one, ends the wait.
bool asked_ended(const platform::Child& child) {
  auto polled = child.poll_exit();
  return polled.ok() && polled->has_value();
}

}  // namespace

std::string docker_output_text(std::string_view stdout_bytes) {
  return std::string(base::trim_unicode_white_space(base::decode_utf8_lossy(stdout_bytes)));
}

// Only the first argument enters the code: {"network", "create", ...} gives
// "docker_network_failed", and so does a failed "network inspect".
std::string docker_failure_code(const DockerLine& line) {
  std::string code = "docker_";
  if (!line.args.empty()) code += line.args.front();
  code += "_failed";
  return code;
}

std::vector<std::string> client_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> overlay_environment(std::vector<std::string> base, const std::vector<EnvPair>& pairs) {
  for (const auto& [name, value] : pairs) {
    // Every duplicate of the name goes, so the child sees one value for it. Entries without '='
    // are left alone, even when their whole text equals the name.
    std::erase_if(base, [&name = name](const std::string& entry) {
      return entry.find('=') != std::string::npos && name_of(entry) == name;
    });
    base.push_back(name + "=" + value);
  }
  return base;
}

std::optional<std::filesystem::path> find_docker(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    // The first PATH entry decides, even if a later one would hold the program; substr(5) drops
    // "PATH=".
    if (entry.starts_with("PATH=")) {
      return platform::env::find_in_absolute_path("docker", std::string_view(entry).substr(5));
    }
  }
  return std::nullopt;
}

base::Result<std::string> run_docker(const DockerLine& line, const DockerContext& context) {
  std::vector<std::string> environment = context.environment ? *context.environment : client_environment();
  // The lookup comes before the overlay, so a PATH among the line's pairs would reach the child
  // but not change which program is started.
  const std::optional<std::filesystem::path> program = find_docker(environment);
  if (!program) return unavailable();

  platform::SpawnOptions options;
  options.program = *program;
  options.argv.reserve(line.args.size() + 1);
  options.argv.push_back("docker");
  options.argv.insert(options.argv.end(), line.args.begin(), line.args.end());
  options.envp = overlay_environment(std::move(environment), line.env);
  options.input = platform::SpawnOptions::Input::kNull;
  options.output = platform::SpawnOptions::Output::kPipe;
  options.error = platform::SpawnOptions::Output::kPipe;
  auto spawned = platform::spawn(options);
  // The overlay holds the secrets of a gateway run; it goes at once.
  options.envp.clear();
  if (!spawned.ok()) return unavailable();
  platform::Child child = std::move(spawned).value();

  Drain out(child.take_stdout(), context.max_stdout);
  Drain err(child.take_stderr(), 0);
  if (!out.open() || !err.open()) {
    child.kill_group();
    child.wait();
    return unavailable();
  }

  // The limit counts from here, after the spawn, and covers the drain period too.
  const std::optional<Clock::time_point> limit =
      context.time_limit ? std::optional(Clock::now() + *context.time_limit) : std::nullopt;
  // Set once the child's exit is seen, so leaving the loop through it implies `exited`.
  std::optional<Clock::time_point> drain_until;
  bool exited = false;
  bool failed = false;
  while (!failed && (out.open() || err.open() || !exited)) {
    const auto now = Clock::now();
    // Tested before the drain period, so the limit wins when both apply: with a limit of 5 s, an
    // exit at 4.5 s and a pipe still held open, the drain would last until 5.5 s, but the run ends
    // as timed out at 5 s.
    if (limit && now >= *limit) {
      child.kill_group();
      child.wait();
      return base::err(std::string(kDockerTimedOut));
    }
    // Running out of drain time is no failure; the exit status still decides, with the output read
    // so far.
    if (drain_until && now >= *drain_until) break;
    std::optional<Clock::time_point> wake = limit;
    if (drain_until && (!wake || *drain_until < *wake)) wake = drain_until;

    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1, exit_at = -1;
    if (out.open()) {
      out_at = static_cast<int>(n);
      fds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.open()) {
      err_at = static_cast<int>(n);
      fds[n++] = {err.fd.get(), POLLIN, 0};
    }
    // Without a pidfd the end is noticed by asking, every 10 ms.
    const bool has_pidfd = child.pidfd() >= 0;
    if (!exited && has_pidfd) {
      exit_at = static_cast<int>(n);
      fds[n++] = {child.pidfd(), POLLIN, 0};
    }
    int timeout = platform::poll_timeout(wake);
    if (!exited && !has_pidfd && (timeout < 0 || timeout > 10)) timeout = 10;
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      // Going round again recomputes the timeout, so repeated signals cannot stretch the
      // deadlines.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    // A pipe whose writers have all closed may report POLLHUP without POLLIN; it must still be
    // read to reach its end and be closed, or the loop would spin on it.
    const short kDone = POLLIN | POLLHUP | POLLERR;
    if (out_at >= 0 && (fds[out_at].revents & kDone) != 0 && !out.read_some()) failed = true;
    if (err_at >= 0 && (fds[err_at].revents & kDone) != 0 && !err.read_some()) failed = true;
    if (!exited && ((exit_at >= 0 && (fds[exit_at].revents & kDone) != 0) || (!has_pidfd && asked_ended(child)))) {
      exited = true;
      drain_until = Clock::now() + context.drain_after_exit;
    }
  }
  out.fd.reset();
  err.fd.reset();
  if (failed) {
    child.kill_group();
    child.wait();
    return unavailable();
  }
  // The loop ends without a failure only after the exit was noticed, so this collects a status
  // rather than waiting for Docker to finish.
  const platform::ExitStatus status = child.wait();
  if (!status.success()) return base::err(docker_failure_code(line));
  return docker_output_text(out.read.kept);
}

}  // namespace local_sandbox
