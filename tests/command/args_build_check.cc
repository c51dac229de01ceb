// Compiled once per case by the args_build_* tests (CMakeLists.txt here),
// with ARGS_BUILD_<CASE> defined for the case. The control (none of them)
// reads every argument as the rows' own bodies do and must build; each
// other case changes one read of it and must not build, for the reason its
// test names.

#include <string>
#include <vector>

#include "command/command_row.h"
#include "command/command_task.h"
#include "command/inputs.h"
#include "kv_store/commands.h"
#include "local_sandbox/commands.h"
#include "workspace_cli/setup/commands.h"

namespace {

using InitRun = command::RunOf<&workspace_cli::workspace_cli_init_body>;
using ListRun = command::RunOf<&kv_store::store_list_body>;
using TurnRun = command::RunOf<&local_sandbox::local_sandbox_turn_body>;

// workspace_cli_init's run reads its own key, not workspace_cli_link's, nor
// an enum in the key's place or as the argument.
base::Result<std::string> read_name(const InitRun& run) {
#if defined(ARGS_BUILD_OTHER_ROWS_KEY)
  return command::invoke_arg_string<"token">(run);
#elif defined(ARGS_BUILD_NON_ARGUMENT_ENUM)
  return command::invoke_arg_string<command::Mode::kSync>(run);
#elif defined(ARGS_BUILD_ENUM_AS_ARGUMENT)
  return command::invoke_arg_string(run, command::Mode::kSync);
#else
  return command::invoke_arg_string<"name">(run);
#endif
}

// store_list's texts hold its namespace, not store_get's key.
base::Result<std::string> read_ns(const ListRun& run) {
  TRY(auto texts, command::invoke_arg_strings(run));
#if defined(ARGS_BUILD_OTHER_ROWS_KEY_IN_TEXTS)
  return texts.get<"key">();
#else
  return texts.get<"ns">();
#endif
}

// The turn's step takes the run of the turn's body, not another row's.
command::CommandFuture turn(const TurnRun& turn_run, const InitRun& init_run) {
  const local_sandbox::DeliveryOptions options;
#if defined(ARGS_BUILD_OTHER_ROWS_RUN)
  (void)turn_run;
  return local_sandbox::turn_future(init_run, options);
#else
  (void)init_run;
  return local_sandbox::turn_future(turn_run, options);
#endif
}

// The run of a row that reads no argument gives none.
base::Result<std::vector<std::string>> read_plain(const command::CommandRun& run) {
#if defined(ARGS_BUILD_PLAIN_RUN_READS)
  return command::invoke_arg_string_list<"capabilities">(run);
#else
  return command::invoke_arg_string_list<"capabilities">(command::ArgRun<"capabilities">(run));
#endif
}

// A row takes a body that reads arguments only together with its keys.
#if defined(ARGS_BUILD_ROW_WITHOUT_KEYS)
constexpr command::CommandRow kRow = {"workspace_cli_init", command::Mode::kAsync, "init_failed", true,
                                      &workspace_cli::workspace_cli_init_body};
#else
constexpr command::CommandRow kRow = {"workspace_cli_init", command::Mode::kAsync, "init_failed", true,
                                      command::arg_body<&workspace_cli::workspace_cli_init_body>};
static_assert(kRow.args().size() == 1 && kRow.args()[0] == "name");
#endif

}  // namespace

// Keeps every reader above in use.
void args_build_check(const command::CommandRun& run) {
  (void)read_name(InitRun(run));
  (void)read_ns(ListRun(run));
  (void)turn(TurnRun(run), InitRun(run));
  (void)read_plain(run);
  (void)kRow;
}
