#include "app/dispatch.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_task.h"
#include "app/inputs.h"
#include "app/replies.h"
#include "config/command_names.h"
#include "kv_store/kv_store.h"
#include "workspace_cli/commands_sync.h"
#include "workspace_cli/workspace_cli.h"

namespace app {
namespace {

using platform::InvokeRequest;

// The byte lengths that carry a command name.
constexpr std::array<size_t, 12> kNameLengths{9, 10, 12, 18, 19, 20, 21, 23, 26, 28, 29, 30};

void answer(const InvokeRequest& request, platform::InvokeAnswer a) {
  platform::invoke_return_result(request.resolver, std::move(a));
}

// The store commands' inputs, read in their order: the store state, then
// the named texts. The first that fails is the call's answer.
struct StoreInputs {
  std::shared_ptr<kv_store::StoreState> store;
  std::vector<std::string> texts;
};

std::optional<StoreInputs> read_store_inputs(const InvokeRequest& r, std::initializer_list<const char*> keys) {
  const auto& m = r.message;
  auto store = invoke_arg_state<kv_store::StoreState>(m.command, "store", m);
  if (!store.ok()) {
    answer(r, invoke_error_from_string(store.error()));
    return std::nullopt;
  }
  StoreInputs in{std::move(store).value(), {}};
  for (const char* key : keys) {
    auto text = invoke_arg_string(m.command, key, m);
    if (!text.ok()) {
      answer(r, invoke_error_from_string(text.error()));
      return std::nullopt;
    }
    in.texts.push_back(std::move(text).value());
  }
  return in;
}

void run_store_get(const InvokeRequest& r) {
  auto in = read_store_inputs(r, {"ns", "key"});
  if (!in) return;
  invoke_respond_json<std::optional<std::string>>(r.resolver, kv_store::store_get(*in->store, in->texts[0], in->texts[1]),
                                                  kv_store::store_get_response_body);
}

void run_store_set(const InvokeRequest& r) {
  auto in = read_store_inputs(r, {"ns", "key", "value"});
  if (!in) return;
  invoke_respond_unit(r.resolver, kv_store::store_set(*in->store, in->texts[0], in->texts[1], in->texts[2]));
}

void run_store_list(const InvokeRequest& r) {
  auto in = read_store_inputs(r, {"ns"});
  if (!in) return;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  invoke_respond_json<Pairs>(r.resolver, kv_store::store_list(*in->store, in->texts[0]),
                             kv_store::store_list_response_body);
}

void run_store_delete(const InvokeRequest& r) {
  auto in = read_store_inputs(r, {"ns", "key"});
  if (!in) return;
  invoke_respond_unit(r.resolver, kv_store::store_delete(*in->store, in->texts[0], in->texts[1]));
}

// The two synchronous workspace commands read the calling window, then the
// managed `WorkspaceCli`, and release the window before they answer.
template <class Value, class Service, class Writer>
void run_workspace_sync(const InvokeRequest& r, Service service, Writer writer) {
  const auto& m = r.message;
  auto window = invoke_arg_webview_window(m);
  if (!window.ok()) return answer(r, invoke_error_from_string(window.error()));
  auto state = invoke_arg_state<workspace_cli::WorkspaceCli>(m.command, "state", m);
  if (!state.ok()) return answer(r, invoke_error_from_string(state.error()));
  base::Result<Value> result = service(**window, **state);
  window.value().reset();
  invoke_respond_json<Value>(r.resolver, result,
                             [&](const Value& v) -> base::Result<std::string> { return writer(v); });
}

void run_workspace_cli_availability(const InvokeRequest& r) {
  run_workspace_sync<workspace_cli::CliAvailability>(
      r,
      [](const platform::WebviewRef& w, const workspace_cli::WorkspaceCli& cli) {
        return workspace_cli::workspace_cli_availability(w, cli);
      },
      workspace_cli::write_availability_json);
}

void run_workspace_cli_connector_status(const InvokeRequest& r) {
  run_workspace_sync<workspace_cli::ConnectorStatus>(
      r,
      [](const platform::WebviewRef& w, const workspace_cli::WorkspaceCli& cli) {
        return workspace_cli::workspace_cli_connector_status(w, cli);
      },
      workspace_cli::write_connector_state_json);
}

using SyncBody = void (*)(const InvokeRequest&);

// Rows 1-6 of the command table; the asynchronous rows join with the
// subsystems that run them.
constexpr std::array<SyncBody, 6> kSyncBodies{
    run_store_get, run_store_set, run_store_list, run_store_delete, run_workspace_cli_availability,
    run_workspace_cli_connector_status,
};

}  // namespace

std::optional<size_t> match_command(std::string_view name) {
  const size_t n = name.size();
  bool carried = false;
  for (size_t len : kNameLengths) carried = carried || len == n;
  if (!carried) return std::nullopt;
  for (size_t i = 0; i < config::kOwnCommands.size(); ++i) {
    const std::string_view candidate = config::kOwnCommands[i].name;
    if (candidate.size() == n && candidate == name) return i;
  }
  return std::nullopt;
}

bool dispatch_command(InvokeRequest request) {
  auto row = match_command(request.message.command);
  if (!row) return false;
  if (*row < kSyncBodies.size()) {
    kSyncBodies[*row](request);
    return true;
  }
  // Asynchronous: the task reads the inputs on the run time, never here. A
  // command whose body this build does not carry is not taken.
  auto run = make_command_run(std::move(request.message), std::move(request.acl));
  if (!run) return false;
  spawn_command_task(std::move(*run), std::move(request.resolver));
  return true;
}

}  // namespace app
