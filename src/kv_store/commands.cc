#include "kv_store/commands.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/inputs.h"
#include "kv_store/kv_store.h"

namespace kv_store {
namespace {

using command::CommandResult;

// The store commands' inputs, read in their order: the store state, then
// the texts under the keys the command's row names. The first that fails is
// the error.
struct StoreInputs {
  std::shared_ptr<StoreState> store;
  std::vector<std::string> texts;
};

base::Result<StoreInputs> read_store_inputs(const command::CommandRun& run) {
  TRY(std::shared_ptr<StoreState> store, command::invoke_arg_state<StoreState>(run, "store"));
  StoreInputs in{std::move(store), {}};
  in.texts.reserve(run.arg_keys().size());
  for (std::size_t i = 0; i < run.arg_keys().size(); ++i) {
    TRY(std::string text, command::invoke_arg_string(run, i));
    in.texts.push_back(std::move(text));
  }
  return in;
}

command::CommandFuture ready(CommandResult result) { return command::CommandFuture::ready(std::move(result)); }

}  // namespace

command::CommandFuture store_get_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_get(*in->store, in->texts.at(0), in->texts.at(1)), store_get_response_body));
}

command::CommandFuture store_set_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_set(*in->store, in->texts.at(0), in->texts.at(1), in->texts.at(2))));
}

command::CommandFuture store_list_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_list(*in->store, in->texts.at(0)), store_list_response_body));
}

command::CommandFuture store_delete_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_delete(*in->store, in->texts.at(0), in->texts.at(1))));
}

}  // namespace kv_store
