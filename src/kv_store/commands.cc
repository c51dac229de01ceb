/*
 * Joins the command layer to the store operations. Each body takes the same path:
 * read_store_inputs gathers the state and the texts, a read error is refused before the store is
 * touched, and otherwise the operation runs inline and its result goes into an already completed
 * future. Any wait for the store's lock is therefore over by the time a body returns.
 */
#include "kv_store/commands.h"

#include <memory>
#include <utility>

#include "command/inputs.h"
#include "kv_store/kv_store.h"

namespace kv_store {
namespace {

using command::CommandResult;

// The store commands' inputs, read in their order: the store state, then
// the texts under the run's keys. The first that fails is the error.
template <command::ArgKey... Keys>
struct StoreInputs {
  std::shared_ptr<StoreState> store;
  command::ArgTexts<Keys...> texts;
};

template <command::ArgKey... Keys>
base::Result<StoreInputs<Keys...>> read_store_inputs(const command::ArgRun<Keys...>& run) {
  // The state comes before the texts, so when both would fail the caller gets the state's error.
  TRY(std::shared_ptr<StoreState> store, command::invoke_arg_state<StoreState>(run, "store"));
  TRY(command::ArgTexts<Keys...> texts, command::invoke_arg_strings(run));
  return StoreInputs<Keys...>{std::move(store), std::move(texts)};
}

command::CommandFuture ready(CommandResult result) { return command::CommandFuture::ready(std::move(result)); }

}  // namespace

command::CommandFuture store_get_body(const command::ArgRun<"ns", "key">& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  // An absent key is a success holding nullopt, not an error, and the response writer turns it
  // into null.
  return ready(CommandResult::from(store_get(*in->store, in->texts.get<"ns">(), in->texts.get<"key">()),
                                   store_get_response_body));
}

command::CommandFuture store_set_body(const command::ArgRun<"ns", "key", "value">& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  // Size limits are tested inside store_set: a value of 4,194,305 bytes comes back here as
  // "store_value_too_large".
  return ready(CommandResult::from(
      store_set(*in->store, in->texts.get<"ns">(), in->texts.get<"key">(), in->texts.get<"value">())));
}

command::CommandFuture store_list_body(const command::ArgRun<"ns">& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_list(*in->store, in->texts.get<"ns">()), store_list_response_body));
}

command::CommandFuture store_delete_body(const command::ArgRun<"ns", "key">& run) {
  auto in = read_store_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_delete(*in->store, in->texts.get<"ns">(), in->texts.get<"key">())));
}

}  // namespace kv_store
