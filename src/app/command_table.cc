#include "app/command_table.h"

#include <array>
#include <utility>

#include "kv_store/commands.h"
#include "local_sandbox/commands.h"
#include "local_sandbox/turn_command.h"
#include "workspace_cli/approvals/commands.h"
#include "workspace_cli/commands.h"
#include "workspace_cli/connector/commands.h"
#include "workspace_cli/import/commands.h"
#include "workspace_cli/setup/commands.h"

namespace app {
namespace {

// One row per command, in table order. A row's body is declared in its
// subsystem's commands.h; nullptr until the subsystem has one.
constexpr CommandRow kCommands[] = {
    {"store_get", Mode::kSync, {}, /*reads_inputs=*/true, &kv_store::store_get_body},
    {"store_set", Mode::kSync, {}, /*reads_inputs=*/true, &kv_store::store_set_body},
    {"store_list", Mode::kSync, {}, /*reads_inputs=*/true, &kv_store::store_list_body},
    {"store_delete", Mode::kSync, {}, /*reads_inputs=*/true, &kv_store::store_delete_body},
    {"workspace_cli_availability", Mode::kSync, {}, /*reads_inputs=*/true, &workspace_cli::workspace_cli_availability_body},
    {"workspace_cli_connector_status", Mode::kSync, {}, /*reads_inputs=*/true, &workspace_cli::workspace_cli_connector_status_body},
    {"workspace_cli_status", Mode::kAsync, "workspace_cli_status_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_status_body},
    {"workspace_cli_init", Mode::kAsync, "workspace_cli_init_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_init_body},
    {"workspace_cli_link", Mode::kAsync, "workspace_cli_link_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_link_body},
    {"workspace_cli_unlink", Mode::kAsync, "workspace_cli_unlink_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_unlink_body},
    {"workspace_cli_configure", Mode::kAsync, "workspace_cli_configure_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_configure_body},
    {"workspace_cli_allow", Mode::kAsync, "workspace_cli_allow_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_allow_body},
    {"workspace_cli_import", Mode::kAsync, "workspace_cli_import_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_import_body},
    {"workspace_cli_approvals", Mode::kAsync, "workspace_cli_approvals_unavailable", /*reads_inputs=*/true, &workspace_cli::workspace_cli_approvals_body},
    {"workspace_cli_review_approval", Mode::kAsync, "workspace_cli_approval_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_review_approval_body},
    {"workspace_cli_connector_start", Mode::kAsync, "workspace_cli_spawn_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_connector_start_body},
    {"workspace_cli_connector_stop", Mode::kAsync, "workspace_cli_stop_failed", /*reads_inputs=*/true, &workspace_cli::workspace_cli_connector_stop_body},
    {"local_sandbox_prepare", Mode::kAsync, "prepare_failed", /*reads_inputs=*/false, &local_sandbox::local_sandbox_prepare_body},
    // Never rejects: a failed task answers that nothing is available.
    {"local_sandbox_status", Mode::kAsync, AbnormalEnd::value(R"({"docker":false,"images":false,"running":false})"),
     /*reads_inputs=*/false, &local_sandbox::local_sandbox_status_body},
    {"local_sandbox_start", Mode::kAsync, "start_failed", /*reads_inputs=*/true, &local_sandbox::local_sandbox_start_body},
    {"local_sandbox_stop", Mode::kAsync, "stop_failed", /*reads_inputs=*/true, &local_sandbox::local_sandbox_stop_body},
    {"local_sandbox_turn", Mode::kAsync, "turn_failed", /*reads_inputs=*/true, &local_sandbox::local_sandbox_turn_body},
};

constexpr std::size_t kRows = std::size(kCommands);

constexpr bool names_are_unique_and_set() {
  for (std::size_t i = 0; i < kRows; ++i) {
    if (kCommands[i].name.empty()) return false;
    for (std::size_t j = i + 1; j < kRows; ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique_and_set(), "every command row needs its own name");

// A synchronous row carries no abnormal end and no asynchronous body; an
// asynchronous row carries its abnormal end and no synchronous body.
constexpr bool rows_fit_their_mode() {
  for (const auto& row : kCommands) {
    if (row.mode == Mode::kSync && (!row.abnormal_end.empty() || row.body.async != nullptr)) return false;
    if (row.mode == Mode::kAsync && (row.abnormal_end.empty() || row.body.sync != nullptr)) return false;
  }
  return true;
}
static_assert(rows_fit_their_mode(), "a command row's body and abnormal end must fit its mode");

constexpr std::array<std::string_view, kRows> kNames = [] {
  std::array<std::string_view, kRows> names{};
  for (std::size_t i = 0; i < kRows; ++i) names[i] = kCommands[i].name;
  return names;
}();

// The byte lengths that carry a command name, each once.
constexpr auto kLengths = [] {
  std::array<std::size_t, kRows> lengths{};
  std::size_t count = 0;
  for (const auto& row : kCommands) {
    bool seen = false;
    for (std::size_t i = 0; i < count; ++i) seen = seen || lengths[i] == row.name.size();
    if (!seen) lengths[count++] = row.name.size();
  }
  return std::pair{lengths, count};
}();

const CommandRow* find_row(std::string_view name) {
  auto row = match_command(name);
  return row ? &kCommands[*row] : nullptr;
}

const CommandRow* find_async_row(std::string_view name) {
  const CommandRow* row = find_row(name);
  return row != nullptr && row->mode == Mode::kAsync ? row : nullptr;
}

}  // namespace

platform::InvokeAnswer AbnormalEnd::answer() const {
  if (!value_.empty()) return platform::InvokeAnswer::ok(std::string(value_));
  return platform::InvokeAnswer::error_text(code_);
}

std::span<const CommandRow> command_table() { return kCommands; }

std::span<const std::string_view> command_names() { return kNames; }

std::optional<std::size_t> match_command(std::string_view name) {
  const std::size_t n = name.size();
  bool carried = false;
  for (std::size_t i = 0; i < kLengths.second; ++i) carried = carried || kLengths.first[i] == n;
  if (!carried) return std::nullopt;
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::string_view candidate = kCommands[i].name;
    if (candidate.size() == n && candidate == name) return i;
  }
  return std::nullopt;
}

std::optional<platform::InvokeAnswer> command_failure_answer(std::string_view command) {
  const CommandRow* row = find_async_row(command);
  if (row == nullptr) return std::nullopt;
  return row->abnormal_end.answer();
}

bool command_reads_inputs(std::string_view command) {
  const CommandRow* row = find_async_row(command);
  return row != nullptr && row->reads_inputs;
}

std::optional<command::CommandRun> make_command_run(platform::InvokeMessage message,
                                                    std::optional<std::vector<config::CommandAccessEntry>> access) {
  const CommandRow* row = find_async_row(message.command);
  if (row == nullptr || row->body.async == nullptr) return std::nullopt;
  std::string name = message.command;
  if (!row->reads_inputs) return command::CommandRun(std::move(name), row->body.async, row->abnormal_end.answer());
  return command::CommandRun(std::move(name), row->body.async, row->abnormal_end.answer(), std::move(message),
                             std::move(access));
}

}  // namespace app
