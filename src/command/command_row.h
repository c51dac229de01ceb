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

// The key of a JSON argument as a template argument, compared by its text:
// the `"id"` of `ArgRun<"id", "token">`.
template <std::size_t N>
struct ArgKey {
  consteval ArgKey(const char (&key)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = key[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }

  char text[N] = {};
};

// The run of a body that reads the JSON arguments `Keys`, in that order
// (command_task.h). Its type is the list of its row's keys: a body reads an
// argument only by a key its list holds.
template <ArgKey... Keys>
class ArgRun;

// The keys of `ArgRun<Keys...>`, in reading order.
template <ArgKey... Keys>
inline constexpr std::array<std::string_view, sizeof...(Keys)> kArgKeys = {Keys.view()...};

namespace row_detail {
template <class Body>
struct BodyArgs;
template <ArgKey... Keys>
struct BodyArgs<CommandFuture (*)(const ArgRun<Keys...>&)> {
  using Run = ArgRun<Keys...>;
  static constexpr std::span<const std::string_view> keys = kArgKeys<Keys...>;
};
}  // namespace row_detail

// The run the body `Body` (a function of `const ArgRun<...>&`) reads: the
// type of a step that reads what that body's row reads.
template <auto Body>
using RunOf = typename row_detail::BodyArgs<decltype(Body)>::Run;

// A row's body, and the keys of the JSON arguments it reads in its reading
// order. A body of `const CommandRun&` reads no JSON argument and so runs
// the same for any payload; a body of `const ArgRun<Keys...>&` comes through
// `arg_body`, which takes the row's keys from the body's own type, so that
// the row and its body cannot name different keys. Empty (no body) while
// its subsystem has none yet; the call then answers "Command <name> not
// found".
class RowBody {
 public:
  using Function = CommandFuture (*)(const CommandRun&);

  constexpr RowBody() = default;
  constexpr RowBody(Function body) : function_(body) {}  // NOLINT(google-explicit-constructor)

  // The body `Body` of `const ArgRun<Keys...>&` with its keys (written
  // `arg_body<Body>`).
  template <auto Body>
  static consteval RowBody with_args() {
    RowBody body(&run_with_args<Body>);
    body.args_ = row_detail::BodyArgs<decltype(Body)>::keys;
    return body;
  }

  constexpr Function function() const { return function_; }
  constexpr std::span<const std::string_view> args() const { return args_; }
  friend constexpr bool operator==(const RowBody& body, std::nullptr_t) { return body.function_ == nullptr; }

 private:
  // Its result type is deduced where a row takes its address, below
  // command_task.h, where CommandFuture and ArgRun are complete.
  template <auto Body>
  static auto run_with_args(const CommandRun& run) {
    return Body(RunOf<Body>(run));
  }

  Function function_ = nullptr;
  std::span<const std::string_view> args_;
};

// The row body of `Body`, a body that reads JSON arguments:
//   CommandFuture workspace_cli_link_body(const command::ArgRun<"id", "token">& run);
//   {"workspace_cli_link", ..., command::arg_body<&workspace_cli_link_body>}
template <auto Body>
inline constexpr RowBody arg_body = RowBody::with_args<Body>();

struct CommandRow {
  std::string_view name;
  Mode mode = Mode::kSync;
  AbnormalEnd abnormal_end;
  // False for the asynchronous commands that read nothing from their call:
  // their run keeps neither the message nor the access entries.
  bool reads_inputs = true;
  RowBody body;

  // The keys of the JSON arguments the body reads, in its reading order;
  // none for the commands that read no argument, which therefore run the
  // same for any payload.
  constexpr std::span<const std::string_view> args() const { return body.args(); }
};

}  // namespace command
