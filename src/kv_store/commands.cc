#include "kv_store/commands.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/inputs.h"
#include "command/replies.h"
#include "kv_store/kv_store.h"

namespace kv_store {
namespace {

// The store commands' inputs, read in their order: the store state, then
// the named texts. The first that fails is the error.
struct StoreInputs {
  std::shared_ptr<StoreState> store;
  std::vector<std::string> texts;
};

base::Result<StoreInputs> read_store_inputs(const platform::InvokeMessage& m, std::initializer_list<const char*> keys) {
  TRY(std::shared_ptr<StoreState> store, command::invoke_arg_state<StoreState>(m.command, "store", m));
  StoreInputs in{std::move(store), {}};
  for (const char* key : keys) {
    TRY(std::string text, command::invoke_arg_string(m.command, key, m));
    in.texts.push_back(std::move(text));
  }
  return in;
}

void answer_error(const platform::InvokeRequest& r, const std::string& error) {
  platform::invoke_return_result(r.resolver, command::invoke_error_from_string(error));
}

}  // namespace

void store_get_body(const platform::InvokeRequest& r) {
  auto in = read_store_inputs(r.message, {"ns", "key"});
  if (!in.ok()) return answer_error(r, in.error());
  command::invoke_respond_json<std::optional<std::string>>(
      r.resolver, store_get(*in->store, in->texts[0], in->texts[1]), store_get_response_body);
}

void store_set_body(const platform::InvokeRequest& r) {
  auto in = read_store_inputs(r.message, {"ns", "key", "value"});
  if (!in.ok()) return answer_error(r, in.error());
  command::invoke_respond_unit(r.resolver, store_set(*in->store, in->texts[0], in->texts[1], in->texts[2]));
}

void store_list_body(const platform::InvokeRequest& r) {
  auto in = read_store_inputs(r.message, {"ns"});
  if (!in.ok()) return answer_error(r, in.error());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  command::invoke_respond_json<Pairs>(r.resolver, store_list(*in->store, in->texts[0]), store_list_response_body);
}

void store_delete_body(const platform::InvokeRequest& r) {
  auto in = read_store_inputs(r.message, {"ns", "key"});
  if (!in.ok()) return answer_error(r, in.error());
  command::invoke_respond_unit(r.resolver, store_delete(*in->store, in->texts[0], in->texts[1]));
}

}  // namespace kv_store
