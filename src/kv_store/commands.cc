#include "kv_store/commands.h"

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "command/inputs.h"
#include "kv_store/kv_store.h"

namespace kv_store {
namespace {

using command::CommandResult;

// The store commands' inputs, read in their order: the store state, then
// the texts under the keys the command's row names, a first part of
// kStoreArgs. The first that fails is the error.
struct StoreInputs {
  std::shared_ptr<StoreState> store;
  std::array<std::string, kStoreArgs.size()> texts;
  std::size_t read = 0;

  // The text of `arg`; one past the row's keys is a body wired to the wrong
  // row (std::logic_error, the command's failure answer).
  const std::string& text(StoreArg arg) const {
    const std::size_t index = command::arg_index(arg);
    return index < read ? texts[index] : throw std::logic_error("store command without its argument");
  }
};

base::Result<StoreInputs> read_store_inputs(const command::CommandRun& run) {
  TRY(std::shared_ptr<StoreState> store, command::invoke_arg_state<StoreState>(run, "store"));
  StoreInputs in{std::move(store), {}};
  for (const StoreArg arg : {StoreArg::kNs, StoreArg::kKey, StoreArg::kValue}) {
    if (in.read == run.arg_keys().size()) break;
    TRY(in.texts[command::arg_index(arg)], command::invoke_arg_string(run, arg));
    ++in.read;
  }
  return in;
}

command::CommandFuture ready(CommandResult result) { return command::CommandFuture::ready(std::move(result)); }

}  // namespace

command::CommandFuture store_get_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_get(*in->store, in->text(StoreArg::kNs), in->text(StoreArg::kKey)),
                                   store_get_response_body));
}

command::CommandFuture store_set_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(
      store_set(*in->store, in->text(StoreArg::kNs), in->text(StoreArg::kKey), in->text(StoreArg::kValue))));
}

command::CommandFuture store_list_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_list(*in->store, in->text(StoreArg::kNs)), store_list_response_body));
}

command::CommandFuture store_delete_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_delete(*in->store, in->text(StoreArg::kNs), in->text(StoreArg::kKey))));
}

}  // namespace kv_store
