#pragma once
// The command table: one row per command of the client, and the one place a
// command is named. The dispatch matches a call's name in it, the access
// tables take their list of own commands from it, and a failed asynchronous
// task answers its row's abnormal end. Read-only; any thread.
//
// A subsystem adds its command as one row in command_table.cc, with its body
// declared in the subsystem's own commands.h.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "command/command_task.h"
#include "config/access_tables.h"
#include "platform/invoke.h"

namespace app {

enum class Mode { kSync, kAsync };

// A synchronous body runs on the main thread, reads its inputs and answers
// the request itself, exactly once.
using SyncBody = void (*)(const platform::InvokeRequest&);
// An asynchronous body runs in its task (command/command_task.h).
using AsyncBody = command::AsyncBody;

// What the call of an asynchronous command answers when its task fails: an
// error code (the page gets it as a JSON string), or a fixed success body.
// Synchronous rows carry none ({}).
class AbnormalEnd {
 public:
  constexpr AbnormalEnd() = default;
  constexpr AbnormalEnd(const char* code) : code_(code) {}  // NOLINT(google-explicit-constructor)
  // A success body (JSON text) instead of a code.
  static constexpr AbnormalEnd value(std::string_view json) {
    AbnormalEnd end;
    end.value_ = json;
    return end;
  }

  constexpr bool empty() const { return code_.empty() && value_.empty(); }
  platform::InvokeAnswer answer() const;

 private:
  std::string_view code_;
  std::string_view value_;
};

// A row's body: a synchronous or an asynchronous one, or none (nullptr)
// while its subsystem has no body yet; the call then answers
// "Command <name> not found".
struct Body {
  constexpr Body(std::nullptr_t) {}                // NOLINT(google-explicit-constructor)
  constexpr Body(SyncBody body) : sync(body) {}    // NOLINT(google-explicit-constructor)
  constexpr Body(AsyncBody body) : async(body) {}  // NOLINT(google-explicit-constructor)
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

struct CommandRow {
  std::string_view name;
  Mode mode;
  AbnormalEnd abnormal_end;
  // False for the asynchronous commands that read nothing from their call:
  // their run keeps neither the message nor the access entries.
  bool reads_inputs;
  Body body;
};

// The rows, in table order (rows 1-22).
std::span<const CommandRow> command_table();
// The rows' names in the same order: the access tables' own commands.
std::span<const std::string_view> command_names();

// The row of `name` in the command table (0-21), or nullopt: first by byte
// length, then byte for byte; no case folding, trimming or normalisation.
std::optional<std::size_t> match_command(std::string_view name);

// The answer of `command` when its task fails: its fixed failure code, or, for
// local_sandbox_status, the status with all three flags false. nullopt for a
// name that is not one of the sixteen asynchronous commands.
std::optional<platform::InvokeAnswer> command_failure_answer(std::string_view command);

// True for the asynchronous commands that read inputs from their call
// (all but local_sandbox_prepare and local_sandbox_status).
bool command_reads_inputs(std::string_view command);

// The run of the call's command with its row's body, or nullopt when the
// command is not asynchronous or has no body. For a command that reads no
// inputs the message and the access entries are released here.
std::optional<command::CommandRun> make_command_run(platform::InvokeMessage message,
                                                    std::optional<std::vector<config::CommandAccessEntry>> access);

}  // namespace app
