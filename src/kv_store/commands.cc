#include "kv_store/commands.h"

#include <initializer_list>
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
// the named texts. The first that fails is the error.
struct StoreInputs {
  std::shared_ptr<StoreState> store;
  std::vector<std::string> texts;
};

base::Result<StoreInputs> read_store_inputs(const platform::InvokeMessage& m, std::initializer_list<const char*> keys) {
  TRY(std::shared_ptr<StoreState> store, command::invoke_arg_state<StoreState>(m.command, "store", m));
  StoreInputs in{std::move(store), {}};
  in.texts.reserve(keys.size());
  for (const char* key : keys) {
    TRY(std::string text, command::invoke_arg_string(m.command, key, m));
    in.texts.push_back(std::move(text));
  }
  return in;
}

command::CommandFuture ready(CommandResult result) { return command::CommandFuture::ready(std::move(result)); }

}  // namespace

command::CommandFuture store_get_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run.call(), {"ns", "key"});
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_get(*in->store, in->texts[0], in->texts[1]), store_get_response_body));
}

command::CommandFuture store_set_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run.call(), {"ns", "key", "value"});
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_set(*in->store, in->texts[0], in->texts[1], in->texts[2])));
}

command::CommandFuture store_list_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run.call(), {"ns"});
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_list(*in->store, in->texts[0]), store_list_response_body));
}

command::CommandFuture store_delete_body(const command::CommandRun& run) {
  auto in = read_store_inputs(run.call(), {"ns", "key"});
  if (!in.ok()) return command::refuse(in.error());
  return ready(CommandResult::from(store_delete(*in->store, in->texts[0], in->texts[1])));
}

}  // namespace kv_store
