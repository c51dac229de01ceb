#include "workspace_cli/connector/job.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "workspace_cli/connector/guard/protocol.h"
#include "workspace_cli/secret_text.h"

namespace workspace_cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the guard's end is asked for where its pidfd cannot tell it:
// a kernel without pidfds, or a query the kernel refused.
constexpr std::chrono::milliseconds kAskAgain{10};

// The report's longest line the client reads, its line feed included.
constexpr std::size_t kReportLimit = 256;

std::optional<std::filesystem::path> find_guard(const JobStart& start) {
  if (start.guard_program) {
    return platform::env::regular_file_beside(start.guard_program->parent_path(),
                                              start.guard_program->filename().native());
  }
  auto dir = platform::env::client_dir();
  if (!dir) return std::nullopt;
  return platform::env::regular_file_beside(*dir, kGuardProgramName);
}

// The guard's report (guard/protocol.h): started, with the connector's pid
// and the form that runs the session, or failed at `step`.
struct GuardReport {
  bool started = false;
  pid_t pid = -1;
  std::string form;
  std::string step;
};

// `line` (no line feed) without `word` and the space after it; nullopt when
// it does not start so.
std::optional<std::string_view> after_word(std::string_view line, std::string_view word) {
  if (line.size() <= word.size() || line.substr(0, word.size()) != word || line[word.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(word.size() + 1);
}

std::optional<GuardReport> parse_guard_report(std::string_view line) {
  GuardReport report;
  if (auto rest = after_word(line, GUARD_STARTED)) {
    const std::size_t space = rest->find(' ');
    // Digits only, and never 1 or below: the stop signals the connector's
    // group by this number, and -1 would name every process the client may
    // signal.
    const std::string_view digits = rest->substr(0, space);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 1) {
      return std::nullopt;
    }
    report.started = true;
    report.pid = static_cast<pid_t>(pid);
    if (space != std::string_view::npos) report.form = std::string(rest->substr(space + 1));
    return report;
  }
  if (auto rest = after_word(line, GUARD_FAILED)) {
    report.step = std::string(rest->substr(0, rest->find(' ')));
    return report;
  }
  return std::nullopt;
}

// Reads the report until its end or the deadline; nullopt when nothing
// readable came.
std::optional<GuardReport> read_guard_report(platform::UniqueFd pipe, Clock::time_point deadline) {
  std::string text;
  char buf[128];
  while (text.size() < kReportLimit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pipe.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (rc == 0) continue;
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  const std::size_t end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return parse_guard_report(std::string_view(text.data(), end));
}

// The client's log line of a started job: which form of the guard runs the
// session (the tree's says why the container was refused).
void log_guard_form(const GuardReport& report) {
  std::string line = "connector started under the guard: ";
  line.append(report.form.empty() ? "form not reported" : report.form).push_back('\n');
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void wait_for_guard(const platform::Child& guard, int wake, std::optional<Clock::time_point> until,
                    bool query_failed) {
  if (guard.pidfd() < 0 || query_failed) {
    const auto soon = Clock::now() + kAskAgain;
    if (!until || soon < *until) until = soon;
    if (wake < 0) {
      std::this_thread::sleep_until(*until);
      return;
    }
    (void)platform::wait_ready(wake, POLLIN, -1, until);
    return;
  }
  if (platform::wait_ready(guard.pidfd(), POLLIN, wake, until) == platform::Ready::kFailed) {
    std::this_thread::sleep_for(kAskAgain);
  }
}

ConnectorChild::~ConnectorChild() { release_connector_child(*this); }

void terminate_connector_job(ConnectorChild& child) {
  if (child.terminated) return;
  child.terminated = true;
  // The end of the lifeline asks the guard to end the connector's session:
  // its group and every process that left it. The guard exits once none is
  // left. SIGTERM asks the same, should a process of the session hold the
  // lifeline open through the guard's /proc entry.
  child.lifeline.reset();
  (void)child.guard.signal(SIGTERM);
  const auto deadline = Clock::now() + child.terminate_limit;
  // A failed query is not an end: the wait goes on to the limit.
  bool query_failed = false;
  std::optional<platform::ExitStatus> end;
  const auto ended = [&child, &query_failed, &end] {
    auto polled = child.guard.poll_exit();
    query_failed = !polled.ok();
    if (polled.ok() && polled->has_value()) end = **polled;
    return end.has_value();
  };
  while (!ended() && Clock::now() < deadline) wait_for_guard(child.guard, -1, deadline, query_failed);
  if (!end || !end->exited || end->code != kGuardEnded) {
    // A guard that could not act, gave up at its bound, or ended otherwise
    // than by ending the session (killed from outside, or gone after its
    // last round): the connector's group and the guard's are killed here. A
    // guard that runs has not reaped the connector, so the connector's group
    // still has its id; once the guard is gone the id stays the group's
    // while a member of it lives, and the kill reaches only such members (a
    // member that holds the pipes, say). The guard's own group keeps its id
    // until the guard is reaped below.
    if (child.connector_pid > 0) ::kill(-child.connector_pid, SIGKILL);
    child.guard.kill_group(SIGKILL);
  }
  child.guard.wait();
}

void release_connector_child(ConnectorChild& child) {
  terminate_connector_job(child);
  child.lifeline.reset();
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
}

base::Result<std::unique_ptr<ConnectorChild>> start_guard(CliCommand& command, const JobStart& start) {
  const auto guard_program = find_guard(start);
  if (!guard_program) return base::err(kIsolationFailed);
  auto lifeline = platform::make_pipe();
  if (!lifeline.ok()) return base::err(kIsolationFailed);
  auto report = platform::make_pipe();
  if (!report.ok()) return base::err(kIsolationFailed);

  platform::SpawnOptions spawn;
  spawn.program = *guard_program;
  spawn.argv = {kGuardProgramName};
  if (start.walks_tree) spawn.argv.emplace_back(GUARD_OPTION_TREE);
  spawn.argv.push_back(command.program.native());
  spawn.argv.push_back(command.program.filename().native());
  for (auto& arg : command.args) spawn.argv.push_back(std::move(arg));
  spawn.envp = std::move(command.env);
  spawn.cwd = std::move(command.cwd);
  spawn.input = platform::SpawnOptions::Input::kNull;
  spawn.output = platform::SpawnOptions::Output::kPipe;
  spawn.error = platform::SpawnOptions::Output::kPipe;
  spawn.inherit = {{lifeline->first.get(), kGuardLifelineFd}, {report->second.get(), kGuardReportFd}};
  // A session of its own: where the CPU is shared out by session, the
  // guard's share at the end is not one split with whatever else the
  // client's session runs.
  spawn.new_session = true;
  platform::SpawnFailure failure;
  auto spawned = platform::spawn(spawn, &failure);
  // The guard has its copy of the environment now, or never will.
  for (std::string& variable : spawn.envp) wipe_string(variable);
  // The lifeline's read end and the report's write end live on in the
  // guard only.
  lifeline->first.reset();
  report->second.reset();
  if (!spawned.ok()) return base::err(failure.step == "exec" ? kIsolationFailed : kSpawnFailed);

  auto child = std::make_unique<ConnectorChild>();
  child->guard = std::move(spawned).value();
  child->lifeline = std::move(lifeline->second);
  child->terminate_limit = start.terminate_limit;
  auto reported = read_guard_report(std::move(report->first), Clock::now() + start.report);
  if (!reported || !reported->started) {
    // Ended as a started one: a guard late with its report may have started
    // the connector.
    terminate_connector_job(*child);
    return base::err(reported && reported->step == GUARD_STEP_EXEC ? kSpawnFailed : kIsolationFailed);
  }
  child->connector_pid = reported->pid;
  log_guard_form(*reported);

  // The connector's two output pipes.
  child->stdout_pipe = child->guard.take_stdout();
  child->stderr_pipe = child->guard.take_stderr();
  if (!child->stdout_pipe || !child->stderr_pipe) return base::err(kOutputFailed);
  return child;
}

}  // namespace workspace_cli
