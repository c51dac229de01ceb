#pragma once
// One row of the command table: a command's name, where it runs, what its
// call answers when its task fails, whether it reads its call, its body, and
// the JSON arguments that body reads.
// Each subsystem exports the rows of its own commands next to their bodies;
// the application joins them into the table and checks them when it is
// built. Read-only; any thread.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/invoke.h"

namespace command {

struct CommandFuture;
class CommandRun;

// kSync: the body runs inside the dispatch on the main thread and its future
// is ready when it returns. kAsync: the body runs in its task
// (command_task.h).
enum class Mode { kSync, kAsync };

// What the call of a command answers when its body or its task fails
// abnormally: an error code (the page gets it as a JSON string), or a fixed
// success body.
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
  platform::InvokeAnswer answer() const {
    if (!value_.empty()) return platform::InvokeAnswer::ok(std::string(value_));
    return platform::InvokeAnswer::error_text(code_);
  }

 private:
  std::string_view code_;
  std::string_view value_;
};

// A command's body, synchronous or asynchronous alike: it reads its inputs
// from the run, runs its checks and gives back its future. nullptr while its
// subsystem has no body yet; the call then answers "Command <name> not found".
using RowBody = CommandFuture (*)(const CommandRun&);

// The keys of a row's JSON arguments in reading order, each spelled once
// beside the enumerator a body reads it by: `Arg` is an enum whose values
// count from 0 in that order, and a list whose i-th entry is not the value i
// does not build.
//   enum class LinkArg { kId, kToken };
//   inline constexpr auto kLinkArgs = arg_keys<LinkArg>({{LinkArg::kId, "id"}, {LinkArg::kToken, "token"}});
template <class Arg, std::size_t N>
  requires std::is_enum_v<Arg>
consteval std::array<std::string_view, N> arg_keys(const std::pair<Arg, std::string_view> (&entries)[N]) {
  std::array<std::string_view, N> keys{};
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(entries[i].first) != i) throw "an argument's enumerator is not its place in the row";
    keys[i] = entries[i].second;
  }
  return keys;
}

// The place of the argument `arg` among its row's keys.
template <class Arg>
  requires std::is_enum_v<Arg>
constexpr std::size_t arg_index(Arg arg) {
  return static_cast<std::size_t>(arg);
}

struct CommandRow {
  std::string_view name;
  Mode mode = Mode::kSync;
  AbnormalEnd abnormal_end;
  // False for the asynchronous commands that read nothing from their call:
  // their run keeps neither the message nor the access entries.
  bool reads_inputs = true;
  RowBody body = nullptr;
  // The keys of the JSON arguments the body reads, in its reading order
  // (made by `arg_keys`, so that the body reads each by its enumerator);
  // none for the commands that read no argument, which therefore run the
  // same for any payload.
  std::span<const std::string_view> args = {};
};

}  // namespace command
