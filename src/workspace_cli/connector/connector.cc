#include "workspace_cli/connector/connector.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "workspace_cli/secret_text.h"

namespace workspace_cli {
namespace {

using Clock = std::chrono::steady_clock;

namespace jr = base::json_record;

// A line as far as the client reads it. Members of other names are counted,
// since the two fixed lines have none.
struct LineData {
  std::optional<std::string> event;
  std::optional<bool> stopped;
  std::size_t others = 0;
};
// "event" must be a string: a null would make the line other than the fixed one.
constexpr jr::ValueSpec kEventText{
    .kind = jr::Kind::kText, .expected = jr::kExpectString, .open = &jr::open_optional<std::string>};
constexpr jr::FieldSpec kLineDataFields[] = {
    jr::field<&LineData::event>("event", kEventText),
    jr::field<&LineData::stopped>("stopped", jr::kOptionalBool),
};
constexpr jr::RecordSpec kLineData{.type = "struct LineData", .fields = kLineDataFields, .by_position = false,
                                   .ignore_unknown = true,
                                   .unknown = [](void* r) { ++static_cast<LineData*>(r)->others; }};

struct LineError {
  std::optional<std::string> id;
};
constexpr jr::FieldSpec kLineErrorFields[] = {
    jr::field<&LineError::id>("id", jr::kOptionalText),
};
constexpr jr::RecordSpec kLineError{.type = "struct LineError", .fields = kLineErrorFields, .by_position = false,
                                    .ignore_unknown = true};

struct Line {
  std::optional<bool> ok;
  LineData data;
  LineError error;
  std::size_t others = 0;
};
constexpr std::size_t kOkField = 0;
constexpr std::size_t kDataField = 1;
constexpr std::size_t kErrorField = 2;
constexpr jr::FieldSpec kLineFields[] = {
    jr::field<&Line::ok>("ok", jr::kOptionalBool),
    jr::field<&Line::data>("data", jr::kRecordOf<kLineData>),
    jr::field<&Line::error>("error", jr::kRecordOf<kLineError>),
};
constexpr jr::RecordSpec kLine{.type = "struct ConnectorLine", .fields = kLineFields, .by_position = false,
                               .ignore_unknown = true, .unknown = [](void* r) { ++static_cast<Line*>(r)->others; }};

// {"ok":true,"data":{<one member>}}, nothing else, exactly.
bool is_fixed_line(const Line& line, const jr::FieldMarks& marks) {
  return marks.good(kOkField) && *line.ok && marks.good(kDataField) && !marks.has(kErrorField) &&
         line.others == 0 && line.data.others == 0;
}

bool store_code(ReaderError& reader_error, std::string code) {
  auto locked = reader_error.lock();
  if (!locked) return false;
  **locked = std::move(code);
  return true;
}

std::optional<std::string> held_code(ReaderError& reader_error) {
  auto locked = reader_error.lock();
  if (!locked) return std::nullopt;
  return **locked;
}

// Wipes every string of a list when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<std::string>& strings) : strings_(strings) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (std::string& text : strings_) wipe_string(text);
  }

 private:
  std::vector<std::string>& strings_;
};

}  // namespace

bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string connector_error_code(const std::string* error_id) {
  if (error_id != nullptr) {
    if (*error_id == "workspace_config_unavailable") return kConfigUnavailable;
    if (*error_id == "workspace_not_linked") return kNotLinked;
  }
  return kConnectionFailed;
}

ConnectorLine classify_connector_line(std::string_view line) {
  ConnectorLine out;
  jr::ReadOptions options;
  options.faults = jr::Faults::kMarkFaults;
  // A repeated member name leaves it open which value the connector meant.
  options.refuse_duplicates = true;
  Line read;
  auto marks = jr::read_text(line, jr::kRecordOf<kLine>, &read, options);
  if (!marks.ok() || !marks->object) return out;
  if (is_fixed_line(read, *marks)) {
    if (read.data.event == "connected" && !read.data.stopped) {
      out.kind = ConnectorLine::Kind::kConnected;
      return out;
    }
    if (read.data.stopped == true && !read.data.event) {
      out.kind = ConnectorLine::Kind::kStopped;
      return out;
    }
  }
  if (!marks->good(kOkField) || *read.ok) return out;
  const std::string* id_text = marks->good(kErrorField) && read.error.id ? &*read.error.id : nullptr;
  out.kind = ConnectorLine::Kind::kFailure;
  out.code = connector_error_code(id_text);
  return out;
}

std::optional<std::string> read_connector_events(platform::UniqueFd pipe, std::atomic<bool>& connect_reported,
                                                 ReaderError& reader_error, int cancel,
                                                 platform::CancelSignal* wake) {
  char buf[kConnectorReadBuffer];
  std::size_t buffered = 0, pos = 0;
  std::size_t total = 0;
  std::string line;
  line.reserve(kConnectorLineLimit + 1);
  bool at_end = false;
  for (;;) {
    // Bytes up to and including the next line feed, at most 4,097.
    line.clear();
    bool complete = false;
    while (!complete && line.size() <= kConnectorLineLimit) {
      if (pos == buffered) {
        if (at_end) break;
        const ssize_t n = platform::read_when_ready(pipe.get(), buf, sizeof buf, cancel);
        if (n < 0) return kOutputFailed;
        if (n == 0) {
          at_end = true;
          break;
        }
        buffered = static_cast<std::size_t>(n);
        pos = 0;
      }
      const std::size_t room = kConnectorLineLimit + 1 - line.size();
      const std::size_t avail = std::min(buffered - pos, room);
      const char* start = buf + pos;
      const void* lf = std::memchr(start, '\n', avail);
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
      line.append(start, take);
      pos += take;
      complete = lf != nullptr;
    }
    if (line.empty()) return std::nullopt;  // the end of the stream
    if (line.size() > kConnectorLineLimit) return kOutputLimit;
    total += line.size();
    if (total > kConnectorOutputLimit) return kOutputLimit;
    ConnectorLine event = classify_connector_line(line);
    switch (event.kind) {
      case ConnectorLine::Kind::kConnected:
        connect_reported.store(true, std::memory_order_release);
        if (wake != nullptr) wake->signal();
        break;
      case ConnectorLine::Kind::kStopped:
        break;
      case ConnectorLine::Kind::kFailure:
        if (!store_code(reader_error, std::move(event.code))) return kStateUnavailable;
        if (wake != nullptr) wake->signal();
        break;
      case ConnectorLine::Kind::kInvalid:
        return kInvalidOutput;
    }
  }
}

std::optional<std::string> drain_connector_stderr(platform::UniqueFd pipe, int cancel) {
  platform::BoundedRead read;
  read.chunk = kConnectorStderrBuffer;
  switch (platform::read_to_end(pipe.get(), read, kConnectorOutputLimit, cancel)) {
    case platform::ReadEnd::kEnd: return std::nullopt;
    case platform::ReadEnd::kOverLimit: return kOutputLimit;
    case platform::ReadEnd::kFailed: break;
  }
  return kOutputFailed;
}

void connector_pipe_thread(ConnectorPipeTask task) noexcept {
  ConnectorShared& shared = *task.shared;
  std::optional<std::string> code;
  try {
    const int cancel = shared.cancel.fd();
    code = task.is_stdout ? read_connector_events(std::move(task.pipe), shared.connect_reported, shared.reader_error,
                                                  cancel, &shared.wake)
                          : drain_connector_stderr(std::move(task.pipe), cancel);
  } catch (...) {
    code = kOutputFailed;
  }
  task.pipe.reset();
  if (code) {
    try {
      (void)store_code(shared.reader_error, std::move(*code));
    } catch (...) {
    }
    shared.wake.signal();
  }
  // The code is in place before this thread counts as ended.
  shared.reader_finished.arrive();
}

void connector_supervisor(ConnectorSupervisor s) noexcept {
  ConnectorShared& shared = *s.shared;
  std::optional<std::string> outcome;
  bool exited = false;
  try {
    const auto connect_clock = [&s] { return s.timing.clock ? s.timing.clock() : Clock::now(); };
    const auto connect_deadline = connect_clock() + s.timing.connect;
    for (;;) {
      // Cleared before the looks, so that a signal after them is waited
      // through at once.
      shared.wake.clear();
      if (shared.stop_requested.load(std::memory_order_acquire)) break;
      if (auto code = held_code(shared.reader_error)) {
        outcome = std::move(code);
        break;
      }
      // The guard ends the connector's session, and then itself, as soon as
      // the connector exits.
      auto ended = s.child->guard.poll_exit();
      if (!ended.ok()) {
        outcome = kWaitFailed;
        break;
      }
      if (*ended) {
        outcome = kConnectorExited;
        exited = true;
        break;
      }
      std::optional<Clock::time_point> until;
      if (!shared.connect_reported.load(std::memory_order_acquire)) {
        const auto now = connect_clock();
        if (now >= connect_deadline) {
          outcome = kConnectionTimeout;
          break;
        }
        // The connect clock may be another than the steady one: its time
        // left is waited on the steady clock, and looked at again after.
        until = Clock::now() + (connect_deadline - now);
      } else if (auto status = s.status->lock()) {
        if ((*status)->state != ConnectorState::kStopping) {
          (*status)->state = ConnectorState::kConnected;
          (*status)->connected = true;
        }
      }
      wait_for_guard(s.child->guard, shared.wake.fd(), until, false);
    }
  } catch (...) {
    outcome = kWaitFailed;
  }

  terminate_connector_job(*s.child);
  bool readers_ended = shared.reader_finished.wait_for(s.timing.readers);
  if (!readers_ended) {
    // A process outside the group still holds a pipe: the threads are told
    // to stop, and supervision ends only once they have returned.
    shared.cancel.signal();
    while (!shared.reader_finished.wait_for(std::chrono::seconds(1))) {
    }
    outcome = kOutputFailed;
  } else if (exited) {
    // A failure line read just before the exit names the cause.
    try {
      if (auto code = held_code(shared.reader_error)) outcome = std::move(code);
    } catch (...) {
    }
  }
  try {
    if (auto status = s.status->lock()) {
      (*status)->error = outcome;
      (*status)->state = outcome ? ConnectorState::kFailed : ConnectorState::kStopped;
      (*status)->active = false;
      (*status)->connected = false;
    }
  } catch (...) {
  }
  s.child.reset();
  shared.finished.set();
}

base::Result<CliCommand> connector_command(const WorkspaceCli& cli) {
  TRY_VOID(require_program(cli));
  CliCommand command = workspace_cli_command(*cli.executable, *cli.config_dir);
  command.args.push_back("connect");
  command.env.push_back("PATH=" + cli.path_env);
  auto keys = cli.session_keys->lock();
  if (!keys) return base::err(kStateUnavailable);
  command.env.reserve(command.env.size() + (**keys).size());
  for (const auto& [name, key] : **keys) {
    // Built at its final size, so no buffer that held the key is let go on
    // the way; connector_start wipes the variable.
    const std::string variable = desktop_key_variable_name(name);
    std::string entry;
    entry.reserve(variable.size() + 1 + key.size());
    entry.append(variable).append(1, '=').append(key);
    command.env.push_back(std::move(entry));
  }
  return command;
}

namespace {

// The steps of connector_start after the guard's start (start_guard), in
// its order. Each failure leaves what it started to the child's release (the
// job ended) and, once the readers may run, cancels them.

// One reader per output pipe, each with a share of `shared`. Error:
// "workspace_cli_output_failed", a thread that cannot start: the child's
// release ends the group, and the cancel makes sure a started reader
// returns.
base::Result<void> start_readers(std::unique_ptr<ConnectorChild>& child, const std::shared_ptr<ConnectorShared>& shared,
                                 const ConnectorOptions& options) {
  const auto start_reader = [&](bool is_stdout) {
    auto task = std::make_shared<ConnectorPipeTask>();
    task->pipe = is_stdout ? std::move(child->stdout_pipe) : std::move(child->stderr_pipe);
    task->is_stdout = is_stdout;
    task->shared = shared;
    return options.start_thread([task]() { connector_pipe_thread(std::move(*task)); });
  };
  if (!start_reader(true)) return base::err(kOutputFailed);
  if (!start_reader(false)) {
    child.reset();
    shared->cancel.signal();
    return base::err(kOutputFailed);
  }
  return base::ok();
}

// The status turns to starting; the status as it now reads. Error:
// "workspace_cli_state_unavailable" (its lock broken): the group ends and
// the readers are cancelled.
base::Result<ConnectorStatus> mark_starting(ConnectorHandle& handle, std::unique_ptr<ConnectorChild>& child,
                                            ConnectorShared& shared) {
  ConnectorStatus started;
  started.state = ConnectorState::kStarting;
  started.active = true;
  auto status = handle.status->lock();
  if (!status) {
    child.reset();
    shared.cancel.signal();
    return base::err(kStateUnavailable);
  }
  **status = started;
  return started;
}

// The supervisor takes the child. Error: "workspace_cli_spawn_failed",
// its thread cannot start: the group ends, the readers are cancelled and
// the status reads failed with that code.
base::Result<void> start_supervisor(ConnectorHandle& handle, std::unique_ptr<ConnectorChild> child,
                                    const std::shared_ptr<ConnectorShared>& shared, const ConnectorOptions& options) {
  auto supervisor = std::make_shared<ConnectorSupervisor>();
  supervisor->child = std::move(child);
  supervisor->shared = shared;
  supervisor->status = handle.status;
  supervisor->timing = options.timing;
  if (options.start_thread([supervisor]() { connector_supervisor(std::move(*supervisor)); })) return base::ok();
  supervisor.reset();  // ends the group
  shared->cancel.signal();
  if (auto status = handle.status->lock()) {
    (*status)->error = kSpawnFailed;
    (*status)->state = ConnectorState::kFailed;
    (*status)->active = false;
    (*status)->connected = false;
  }
  return base::err(kSpawnFailed);
}

}  // namespace

base::Result<ConnectorStatus> connector_start(ConnectorHandle& handle, CliCommand command,
                                              const ConnectorOptions& options) {
  // The environment carries the model keys: wiped however this ends.
  const WipeOnExit wipe_command_env(command.env);
  // The process lock, held until the end, so that a stop or another start
  // cannot interleave.
  auto process = handle.process.lock();
  if (!process) return base::err(kStateUnavailable);
  // One connector at a time.
  if (**process && !(**process)->shared->finished.is_set()) return base::err(kConnectorRunning);

  const JobStart job{.guard_program = options.guard_program,
                     .walks_tree = options.guard_walks_tree,
                     .report = options.timing.report,
                     .terminate_limit = options.timing.terminate_limit};
  TRY(std::unique_ptr<ConnectorChild> child, start_guard(command, job));
  // The state the readers, the supervisor and a stop share.
  ConnectorProcess record;
  std::shared_ptr<ConnectorShared> shared = record.shared;
  if (!shared->cancel.valid() || !shared->wake.valid()) return base::err(kOutputFailed);
  TRY_VOID(start_readers(child, shared, options));
  TRY(ConnectorStatus started, mark_starting(handle, child, *shared));
  TRY_VOID(start_supervisor(handle, std::move(child), shared, options));

  // The process record, so that a stop finds this connector.
  **process = std::move(record);
  return started;
}

}  // namespace workspace_cli
