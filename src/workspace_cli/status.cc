#include "workspace_cli/status.h"

#include <utility>

#include "base/json_reader.h"
#include "base/url.h"
#include "workspace_cli/predicates.h"

namespace workspace_cli {
namespace {

using nlohmann::json;

constexpr std::size_t kNameMaxBytes = 256;
constexpr std::size_t kRootMaxBytes = 4096;
constexpr std::size_t kModelMaxBytes = 256;
constexpr std::size_t kPluginMaxBytes = 2048;
constexpr uint32_t kStatusVersion = 1;

constexpr char kCliConfigUnavailable[] = "workspace_config_unavailable";
constexpr char kCliNotInitialized[] = "workspace_not_initialized";

base::Error invalid() { return base::err(kInvalidOutput); }

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A required string member.
bool take_string(const json& data, std::string_view name, std::string& out) {
  const json* v = member(data, name);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

// A member's text when it is a JSON string, else the empty text.
std::string string_or_empty(const json& object, std::string_view name) {
  const json* v = member(object, name);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

// Exactly one leading "/": "//" at the start is not a plain absolute path.
bool is_absolute_posix_path(std::string_view path) {
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

bool is_text_without_bidi(std::string_view text, std::size_t max_bytes) {
  return is_bounded_text(text, max_bytes) && !has_bidi_control(text);
}

// The last plain component of a path split at "/": trailing "/" and "."
// components are skipped; "..", or nothing left, fails.
std::optional<std::string> plugin_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      if (component == "..") return std::nullopt;
      return std::string(component);
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

base::Result<EndpointStatus> read_endpoint(const json& element) {
  EndpointStatus e;
  e.name = string_or_empty(element, "name");
  e.model = string_or_empty(element, "model");
  const std::string base_url = string_or_empty(element, "base_url");
  e.api_key_env = string_or_empty(element, "api_key_env");
  if (!is_valid_entry_name(e.name) || !is_bounded_text(e.model, kModelMaxBytes) ||
      !validate_endpoint_base_url(base_url)) {
    return invalid();
  }
  const std::optional<base::Url> url = base::url_parse(base_url);
  if (!url) return invalid();
  e.base_origin = url->origin();
  e.requires_key = !e.api_key_env.empty();
  return e;
}

base::Result<RuntimeAuthSummary> read_runtime_auth(const json& value) {
  if (!value.is_object()) return invalid();
  RuntimeAuthSummary s;
  bool have_mode = false;
  bool have_configured = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "mode" && v.is_string()) {
      s.mode = v.get_ref<const std::string&>();
      have_mode = true;
    } else if (key == "model" && v.is_string()) {
      s.model = v.get_ref<const std::string&>();
    } else if (key == "configured" && v.is_boolean()) {
      s.configured = v.get<bool>();
      have_configured = true;
    } else {
      return invalid();
    }
  }
  if (!have_mode || !have_configured) return invalid();
  if (s.mode != "host-file" && s.mode != "oauth-env") return invalid();
  if (!s.model.empty() && !is_text_without_bidi(s.model, kModelMaxBytes)) return invalid();
  return s;
}

base::Result<WorkspaceStatus> read_status_data(const json& data) {
  TRY(PublicConfig config, read_public_config(data));
  if (config.version != kStatusVersion) return invalid();
  if (!is_valid_workspace_id(config.id)) return invalid();
  if (!is_text_without_bidi(config.name, kNameMaxBytes)) return invalid();
  if (!is_text_without_bidi(config.root, kRootMaxBytes) || !is_absolute_posix_path(config.root)) return invalid();
  if (config.allowed_capabilities.size() > kMaxAllowedCapabilities ||
      !all_capabilities_known(config.allowed_capabilities)) {
    return invalid();
  }

  WorkspaceStatus status;
  status.version = config.version;
  status.id = std::move(config.id);
  status.name = std::move(config.name);
  status.root = std::move(config.root);
  status.allowed_capabilities = std::move(config.allowed_capabilities);
  status.linked = config.linked;

  const json* endpoints = member(data, "endpoints");
  const json* plugins = member(data, "plugins");
  const json* mcp = member(data, "mcp_servers");
  const json* runtime = member(data, "runtime_auth");

  if (endpoints != nullptr && endpoints->is_array()) {
    if (endpoints->size() > kMaxEndpoints) return invalid();
    for (const json& element : *endpoints) {
      TRY(EndpointStatus e, read_endpoint(element));
      status.endpoints.push_back(std::move(e));
    }
  }

  const auto present = [](const json* v) { return v != nullptr && !v->is_null(); };
  if ((present(endpoints) && !endpoints->is_array()) || (present(plugins) && !plugins->is_array()) ||
      (present(mcp) && !mcp->is_object()) || (present(runtime) && !runtime->is_object())) {
    return invalid();
  }

  if (present(plugins)) {
    if (plugins->size() > kMaxPlugins) return invalid();
    for (const json& element : *plugins) {
      if (!element.is_string()) return invalid();
      const std::string& path = element.get_ref<const std::string&>();
      if (!is_bounded_text(path, kPluginMaxBytes)) return invalid();
      std::optional<std::string> name = plugin_name(path);
      if (!name) return invalid();
      status.plugins.push_back(std::move(*name));
    }
  }

  if (present(mcp)) {
    if (mcp->size() > kMaxMcpServers) return invalid();
    // An object's members come out in ascending byte order of their names.
    for (const auto& [name, value] : mcp->items()) {
      (void)value;
      if (!is_valid_entry_name(name)) return invalid();
      status.mcp_servers.push_back(name);
    }
  }

  if (present(runtime)) {
    if (runtime->size() > kMaxRuntimeAuth) return invalid();
    for (const auto& [name, value] : runtime->items()) {
      TRY(RuntimeAuthSummary summary, read_runtime_auth(value));
      if (name != "claude" && name != "codex" && name != "pi") return invalid();
      status.runtime_auth.emplace(name, std::move(summary));
    }
  }
  return status;
}

}  // namespace

CliEnvelope read_cli_envelope(const json& top) {
  CliEnvelope e;
  e.ok = member(top, "ok");
  e.has_error = member(top, "error") != nullptr;
  e.data = member(top, "data");
  if (top.is_object()) e.error_id = base::json_pointer_find(top, "/error/id");
  return e;
}

base::Result<PublicConfig> read_public_config(const json& data) {
  if (!data.is_object()) return invalid();
  PublicConfig c;
  const json* version = member(data, "version");
  if (version == nullptr || !version->is_number_integer()) return invalid();
  if (version->is_number_unsigned()) {
    const uint64_t v = version->get<uint64_t>();
    if (v > UINT32_MAX) return invalid();
    c.version = static_cast<uint32_t>(v);
  } else {
    const int64_t v = version->get<int64_t>();
    if (v < 0 || v > int64_t{UINT32_MAX}) return invalid();
    c.version = static_cast<uint32_t>(v);
  }
  if (!take_string(data, "id", c.id) || !take_string(data, "name", c.name) || !take_string(data, "root", c.root)) {
    return invalid();
  }
  if (const json* caps = member(data, "allowed_capabilities")) {
    if (!caps->is_array()) return invalid();
    for (const json& cap : *caps) {
      if (!cap.is_string()) return invalid();
      c.allowed_capabilities.push_back(cap.get<std::string>());
    }
  }
  if (const json* linked = member(data, "linked")) {
    if (!linked->is_boolean()) return invalid();
    c.linked = linked->get<bool>();
  }
  return c;
}

base::Result<WorkspaceStatus> read_workspace_status_document(bool exit_ok, const json& document,
                                                             std::string_view failure_code) {
  const CliEnvelope envelope = read_cli_envelope(document);
  if (envelope.ok != nullptr && envelope.ok->is_boolean() && !envelope.ok->get<bool>()) {
    if (exit_ok) return invalid();
    if (envelope.error_id != nullptr && envelope.error_id->is_string()) {
      const std::string& id = envelope.error_id->get_ref<const std::string&>();
      if (id == kCliConfigUnavailable) return base::err(kConfigUnavailable);
      if (id == kCliNotInitialized) return base::err(kNotInitialized);
    }
    return base::err(std::string(failure_code));
  }
  if (!exit_ok) return base::err(std::string(failure_code));
  if (envelope.ok == nullptr || !envelope.ok->is_boolean() || !envelope.ok->get<bool>()) return invalid();
  if (envelope.has_error) return invalid();
  if (envelope.data == nullptr || !envelope.data->is_object()) return invalid();
  return read_status_data(*envelope.data);
}

base::Result<WorkspaceStatus> read_workspace_status(bool exit_ok, std::string_view stdout_bytes,
                                                    std::string_view failure_code) {
  if (stdout_bytes.size() > kMaxStdoutBytes) return base::err(kOutputLimit);
  base::Result<base::JsonDocument> document = base::read_json(stdout_bytes);
  if (!document.ok()) return invalid();
  return read_workspace_status_document(exit_ok, document->value, failure_code);
}

base::Result<WorkspaceStatus> read_workspace_status(const CliRunOutput& run, std::string_view failure_code) {
  return read_workspace_status(run.exit_ok, run.stdout_bytes, failure_code);
}

base::Result<WorkspaceStatus> fill_key_availability(const WorkspaceCli& cli, WorkspaceStatus status) {
  // The names are derived before the lock is taken, so it is held only for
  // the look-ups.
  std::vector<std::optional<std::string>> expected;
  expected.reserve(status.endpoints.size());
  for (const EndpointStatus& e : status.endpoints) {
    expected.push_back(e.requires_key ? std::optional<std::string>(desktop_key_variable_name(e.name))
                                      : std::nullopt);
  }
  auto keys = cli.session_keys->lock();
  if (!keys) return base::err(kStateUnavailable);
  for (std::size_t i = 0; i < status.endpoints.size(); ++i) {
    EndpointStatus& e = status.endpoints[i];
    e.key_available = e.requires_key && expected[i] && e.api_key_env == *expected[i] &&
                      (*keys)->find(e.name) != (*keys)->end();
  }
  return status;
}

base::Result<WorkspaceStatus> workspace_status(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                               const RunTiming& timing) {
  if (!cli.executable) return base::err(kUnavailable);
  if (!cli.config_dir) return base::err(kConfigUnavailable);
  CliCommand command = workspace_cli_command(*cli.executable, *cli.config_dir);
  command.args.push_back("workspace");
  command.args.push_back("status");
  TRY(CliRunOutput run, run_workspace_cli(command, std::move(guard), std::nullopt, timing));
  TRY(WorkspaceStatus status, read_workspace_status(run, kStatusFailed));
  return fill_key_availability(cli, std::move(status));
}

base::Result<WorkspaceStatus> status_blocking(const WorkspaceCli& cli, const RunTiming& timing) {
  TRY(std::shared_ptr<BusyGuard> guard, acquire_busy_guard(cli.busy));
  return workspace_status(cli, std::move(guard), timing);
}

}  // namespace workspace_cli
