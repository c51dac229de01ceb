#pragma once
// The command table: the rows of the client's commands, joined from the rows
// each subsystem exports next to its bodies (command/command_row.h), and the
// one place a call's name is matched. The dispatch hands the matched row on,
// the access tables take their list of own commands from it, and a failed
// asynchronous task answers its row's abnormal end. Read-only; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "command/command_row.h"
#include "platform/invoke.h"

namespace app {

// The rows, in table order (rows 1-22).
std::span<const command::CommandRow> command_table();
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

}  // namespace app
