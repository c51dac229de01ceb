/*
 * Joins the command rows of the subsystems into one table at compile time and answers lookups by
 * name from it. Every search goes through match_command, which yields an index; find_row turns
 * that into a row pointer, and find_async_row narrows it to asynchronous rows for the two queries
 * about failure answers and inputs. The static assertions stop the build when a row breaks a rule
 * that those lookups rely on, so the runtime code does not check the rows again.
 */
#include "app/command_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kv_store/commands.h"
#include "local_sandbox/commands.h"
#include "workspace_cli/approvals/commands.h"
#include "workspace_cli/commands.h"
#include "workspace_cli/connector/commands.h"
#include "workspace_cli/import/commands.h"
#include "workspace_cli/setup/commands.h"

namespace app {
namespace {

using command::CommandRow;
using command::Mode;

// The lengths are deduced from built-in arrays, and the comma fold copies the parts left to right,
// so argument order becomes table order. Parts of 2 and 3 rows give an array of 5, with `at` going
// 0, 2, 5.
template <std::size_t... N>
constexpr auto join_rows(const CommandRow (&... parts)[N]) {
  std::array<CommandRow, (N + ...)> rows{};
  std::size_t at = 0;
  ((std::copy(parts, parts + N, rows.begin() + at), at += N), ...);
  return rows;
}

// The subsystems' rows in table order: the store; the workspace CLI, whose
// core and feature folders each export their runs of rows, interleaved as
// the table orders them; the local sandbox.
constexpr auto kCommands = join_rows(kv_store::kCommandRows,
                                     workspace_cli::kAvailabilityRows,
                                     workspace_cli::kConnectorStatusRows,
                                     workspace_cli::kStatusRows,
                                     workspace_cli::kSetupRows,
                                     workspace_cli::kConfigureRows,
                                     workspace_cli::kAllowRows,
                                     workspace_cli::kImportRows,
                                     workspace_cli::kApprovalRows,
                                     workspace_cli::kConnectorRows,
                                     local_sandbox::kCommandRows);

constexpr std::size_t kRows = std::size(kCommands);

// match_command stops at the first equal name, so the second of two rows sharing a name could
// never be reached.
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

// Every row carries its abnormal end; a synchronous row reads its call. A
// row that reads nothing of its call names no argument, and every argument
// has a name.
constexpr bool rows_fit_their_mode() {
  for (const auto& row : kCommands) {
    // command_failure_answer passes this value on without checking it, so a blank one has to be
    // caught here.
    if (row.abnormal_end.empty()) return false;
    if (!row.reads_inputs && !row.args().empty()) return false;
    for (std::string_view key : row.args()) {
      if (key.empty()) return false;
    }
    if (row.mode == Mode::kSync && !row.reads_inputs) return false;
  }
  return true;
}
static_assert(rows_fit_their_mode(), "a command row's abnormal end and inputs must fit its mode");

constexpr std::array<std::string_view, kRows> kNames = [] {
  std::array<std::string_view, kRows> names{};
  for (std::size_t i = 0; i < kRows; ++i) names[i] = kCommands[i].name;
  return names;
}();

// The byte lengths that carry a command name, each once.
constexpr auto kLengths = [] {
  // Only the first `count` entries are meaningful; the rest stay zero. Names of 20, 18 and 20
  // bytes give {20, 18, 0} with a count of 2.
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

// Gives nullptr both for an unknown name and for a synchronous command; callers cannot tell the
// two apart.
const CommandRow* find_async_row(std::string_view name) {
  const CommandRow* row = find_row(name);
  return row != nullptr && row->mode == Mode::kAsync ? row : nullptr;
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

std::span<const std::string_view> command_names() { return kNames; }

std::optional<std::size_t> match_command(std::string_view name) {
  const std::size_t n = name.size();
  bool carried = false;
  // Bounded by the count, not the array size, so that the unused zero entries do not let an empty
  // name through.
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

// A false answer does not mean that the command reads nothing: synchronous rows do read their
// call, yet they give false here, as unknown names do.
bool command_reads_inputs(std::string_view command) {
  const CommandRow* row = find_async_row(command);
  return row != nullptr && row->reads_inputs;
}

}  // namespace app
