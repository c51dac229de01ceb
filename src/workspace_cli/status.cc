/*
 * Runs the program's `workspace status`, checks the JSON answer value by value and writes the
 * accepted status out as JSON again. The readers fill a status_answer::Answer and a set of field
 * marks; status_of weighs these against the exit outcome, then check_status_data moves the values
 * into a WorkspaceStatus. One bad value rejects the whole answer, not just its entry.
 * fill_key_availability afterwards adds what the session knows, namely which endpoints have a
 * usable key. workspace_status needs its caller's busy guard, while status_blocking acquires one
 * itself.
 */
#include "workspace_cli/status.h"

#include <algorithm>
#include <utility>

#include "base/json_record.h"
#include "base/url.h"
#include "workspace_cli/predicates.h"
#include "workspace_cli/status_answer.h"

namespace workspace_cli {

namespace {

using nlohmann::json;

constexpr std::size_t kNameMaxBytes = 256;
constexpr std::size_t kRootMaxBytes = 4096;
constexpr std::size_t kModelMaxBytes = 256;
constexpr std::size_t kPluginMaxBytes = 2048;
constexpr uint32_t kStatusVersion = 1;

// Error ids as the program spells them in its answer; status_of maps them to this side's own
// codes.
constexpr char kCliConfigUnavailable[] = "workspace_config_unavailable";
constexpr char kCliNotInitialized[] = "workspace_not_initialized";

// Texts go through the lossy quoting so that the writer cannot fail.
void write_text(base::JsonWriter& w, std::string_view key, std::string_view text) {
  w.key(key).raw(base::json_quote_lossy(text));
}

// The one code for an answer that breaks a rule; it does not tell which value was at fault.
base::Error invalid() { return base::err(kInvalidOutput); }

// Exactly one leading "/": "//" at the start is not a plain absolute path.
bool is_absolute_posix_path(std::string_view path) {
  // "/" and "/a" pass; "", "a/b" and "//a" fail. The size test keeps path[1] from being read when
  // the path is "/" alone.
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

// Bidirectional controls can make a text look different from its actual order of characters, which
// would mislead whoever reads a name or path.
bool is_text_without_bidi(std::string_view text, std::size_t max_bytes) {
  return is_bounded_text(text, max_bytes) && !has_bidi_control(text);
}

// The last plain component of a path split at "/": trailing "/" and "."
// components are skipped; "..", or nothing left, fails.
std::optional<std::string> plugin_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    // The search starts just before `end`, so a trailing "/" gives an empty component. For
    // "/opt/tool/./" the empty piece and "." are passed over and "tool" is returned.
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      // ".." is refused and not resolved: "a/b/.." has no name. Only the tail is read, so "a/../b"
      // still gives "b".
      if (component == "..") return std::nullopt;
      return std::string(component);
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

base::Result<EndpointStatus> check_endpoint(status_answer::ListedEndpoint& listed) {
  if (!is_valid_entry_name(listed.name) || !is_bounded_text(listed.model, kModelMaxBytes)) return invalid();
  const std::optional<base::Url> url = checked_endpoint_base_url(listed.base_url);
  if (!url) return invalid();
  EndpointStatus e;
  e.name = std::move(listed.name);
  e.model = std::move(listed.model);
  // Only the origin is kept; the path of the base URL does not reach the status.
  e.base_origin = url->origin();
  e.api_key_env = std::move(listed.api_key_env);
  // An empty variable name means the endpoint needs no key. Whether a needed key is at hand is
  // settled later, in fill_key_availability.
  e.requires_key = !e.api_key_env.empty();
  return e;
}

// The checks of every value of a "data" read without a fault.
base::Result<WorkspaceStatus> check_status_data(status_answer::Data& data) {
  if (data.version != kStatusVersion) return invalid();
  if (!is_valid_workspace_id(data.id)) return invalid();
  if (!is_text_without_bidi(data.name, kNameMaxBytes)) return invalid();
  if (!is_text_without_bidi(data.root, kRootMaxBytes) || !is_absolute_posix_path(data.root)) return invalid();
  // The count is tested first, so an overlong list is refused without a look at its entries.
  if (data.allowed_capabilities.size() > kMaxAllowedCapabilities ||
      !all_capabilities_known(data.allowed_capabilities)) {
    return invalid();
  }

  // From here on values are moved out of `data`. After a failure further down neither `data` nor
  // `status` is complete, and the caller gets only the error.
  WorkspaceStatus status;
  status.version = data.version;
  status.id = std::move(data.id);
  status.name = std::move(data.name);
  status.root = std::move(data.root);
  status.allowed_capabilities = std::move(data.allowed_capabilities);
  status.linked = data.linked;

  // Tested before the reserve calls, so the answer cannot make them allocate for more entries than
  // the limits allow.
  if (data.endpoints.size() > kMaxEndpoints || data.plugins.size() > kMaxPlugins) return invalid();
  status.endpoints.reserve(data.endpoints.size());
  for (status_answer::ListedEndpoint& listed : data.endpoints) {
    TRY(EndpointStatus e, check_endpoint(listed));
    status.endpoints.push_back(std::move(e));
  }

  status.plugins.reserve(data.plugins.size());
  for (const std::string& path : data.plugins) {
    if (!is_bounded_text(path, kPluginMaxBytes)) return invalid();
    std::optional<std::string> name = plugin_name(path);
    if (!name) return invalid();
    // Only the last component is kept, without removing duplicates: "/a/x" and "/b/x" are listed
    // as "x" twice.
    status.plugins.push_back(std::move(*name));
  }

  // An object's names, once each, in ascending byte order.
  std::sort(data.mcp_servers.begin(), data.mcp_servers.end());
  // unique drops only equal neighbours, hence the sort before it. The limit then counts distinct
  // names: b, a, b becomes a, b and counts as two.
  data.mcp_servers.erase(std::unique(data.mcp_servers.begin(), data.mcp_servers.end()), data.mcp_servers.end());
  if (data.mcp_servers.size() > kMaxMcpServers) return invalid();
  for (const std::string& name : data.mcp_servers) {
    if (!is_valid_entry_name(name)) return invalid();
  }
  status.mcp_servers = std::move(data.mcp_servers);

  if (data.runtime_auth.size() > kMaxRuntimeAuth) return invalid();
  for (const auto& [name, summary] : data.runtime_auth) {
    if (summary.mode != "host-file" && summary.mode != "oauth-env") return invalid();
    // An empty model is accepted as it is; only a model that was given has to pass the text check.
    if (!summary.model.empty() && !is_text_without_bidi(summary.model, kModelMaxBytes)) return invalid();
    if (name != "claude" && name != "codex" && name != "pi") return invalid();
  }
  status.runtime_auth = std::move(data.runtime_auth);
  return status;
}

// The envelope rules against the exit outcome, given what the read met.
base::Result<WorkspaceStatus> status_of(bool exit_ok, status_answer::Answer& answer,
                                        const base::json_record::FieldMarks& marks, std::string_view failure_code) {
  using namespace status_answer;
  const bool ok_given = marks.good(kOkField);
  // A readable ok:false is handled before the exit outcome alone is judged, so that a known error
  // id keeps its own code. Together with a successful exit it is a contradiction, and the answer
  // is invalid.
  if (ok_given && !*answer.ok) {
    if (exit_ok) return invalid();
    if (marks.good(kErrorField) && answer.error.id) {
      const std::string& id = *answer.error.id;
      if (id == kCliConfigUnavailable) return base::err(kConfigUnavailable);
      if (id == kCliNotInitialized) return base::err(kNotInitialized);
    }
    // Reached for an unknown id and for an error field that is absent or unreadable: the command's
    // own failure code stands in.
    return base::err(std::string(failure_code));
  }
  // A failed run counts as failed even if its answer says ok:true, and its data is not looked at.
  if (!exit_ok) return base::err(std::string(failure_code));
  if (!ok_given || !*answer.ok) return invalid();
  // This asks `has` and not `good`: beside ok:true an error field is a contradiction whether or
  // not it could be read.
  if (marks.has(kErrorField)) return invalid();
  if (!marks.good(kDataField)) return invalid();
  return check_status_data(answer.data);
}

constexpr const base::json_record::ValueSpec& kAnswerValue = base::json_record::kRecordOf<status_answer::kAnswerRecord>;

}  // namespace

base::Result<WorkspaceStatus> read_workspace_status_document(bool exit_ok, const json& document,
                                                             std::string_view failure_code) {
  status_answer::Answer answer;
  // Faults in single fields are marked instead of failing the read. An answer with ok:false and
  // malformed data can therefore still be reported by its error id or the failure code.
  auto marks = base::json_record::read_value(document, kAnswerValue, &answer, base::json_record::Faults::kMarkFaults);
  if (!marks.ok()) return invalid();
  return status_of(exit_ok, answer, *marks, failure_code);
}

base::Result<WorkspaceStatus> read_workspace_status(bool exit_ok, std::string_view stdout_bytes,
                                                    std::string_view failure_code) {
  // Refused before any parsing, with a code of its own; output of exactly kMaxStdoutBytes still
  // passes.
  if (stdout_bytes.size() > kMaxStdoutBytes) return base::err(kOutputLimit);
  base::json_record::ReadOptions options;
  options.faults = base::json_record::Faults::kMarkFaults;
  options.max_depth = 128;
  status_answer::Answer answer;
  auto marks = base::json_record::read_text(stdout_bytes, kAnswerValue, &answer, options);
  if (!marks.ok()) return invalid();
  return status_of(exit_ok, answer, *marks, failure_code);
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
    // An endpoint without a key gets an empty slot, which keeps `expected` in step with
    // status.endpoints for the loop below.
    expected.push_back(e.requires_key ? std::optional<std::string>(desktop_key_variable_name(e.name))
                                      : std::nullopt);
  }
  // `keys` lives to the end of the function, so all endpoints are looked up under one hold of the
  // lock.
  auto keys = cli.session_keys->lock();
  if (!keys) return base::err(kStateUnavailable);
  for (std::size_t i = 0; i < status.endpoints.size(); ++i) {
    EndpointStatus& e = status.endpoints[i];
    // A stored key counts only if the endpoint names exactly the variable that
    // desktop_key_variable_name derives from its name. With a different variable the endpoint
    // shows no key, even when one is stored under its name.
    e.key_available = e.requires_key && expected[i] && e.api_key_env == *expected[i] &&
                      (*keys)->find(e.name) != (*keys)->end();
  }
  return status;
}

base::Result<void> require_program(const WorkspaceCli& cli) {
  // With both missing, the program's code wins. After success the caller may dereference both
  // optionals.
  if (!cli.executable) return base::err(kUnavailable);
  if (!cli.config_dir) return base::err(kConfigUnavailable);
  return base::ok();
}

base::Result<WorkspaceStatus> workspace_status(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                               const RunTiming& timing) {
  TRY_VOID(require_program(cli));
  CliCommand command = workspace_cli_command(*cli.executable, *cli.config_dir);
  command.args.push_back("workspace");
  command.args.push_back("status");
  TRY(CliRunOutput run, run_workspace_cli(command, std::move(guard), std::nullopt, timing));
  // A run with a failing exit still gets here: exit_ok goes to the reader, which can find a more
  // exact code in the answer than kStatusFailed.
  TRY(WorkspaceStatus status, read_workspace_status(run, kStatusFailed));
  return fill_key_availability(cli, std::move(status));
}

// For callers that hold no guard; the flows, which already hold one, call workspace_status
// directly. The guard is acquired before the program check, so a failure to get it is reported
// first.
base::Result<WorkspaceStatus> status_blocking(const WorkspaceCli& cli, const RunTiming& timing) {
  TRY(std::shared_ptr<BusyGuard> guard, acquire_busy_guard(cli.busy));
  return workspace_status(cli, std::move(guard), timing);
}

void write_workspace_status_json(base::JsonWriter& w, const WorkspaceStatus& status) {
  const auto text_list = [&w](std::string_view key, const std::vector<std::string>& items) {
    // An empty list is written as an empty array and not left out.
    w.key(key).begin_array();
    for (const std::string& item : items) w.raw(base::json_quote_lossy(item));
    w.end_array();
  };
  w.begin_object();
  w.key("version").unsigned_integer(status.version);
  write_text(w, "id", status.id);
  write_text(w, "name", status.name);
  write_text(w, "root", status.root);
  text_list("allowed_capabilities", status.allowed_capabilities);
  w.key("linked").boolean(status.linked);
  w.key("endpoints").begin_array();
  for (const EndpointStatus& e : status.endpoints) {
    w.begin_object();
    write_text(w, "name", e.name);
    write_text(w, "model", e.model);
    write_text(w, "base_origin", e.base_origin);
    // Readers learn whether a key is needed and at hand; the variable name in api_key_env is not
    // written.
    w.key("requires_key").boolean(e.requires_key);
    w.key("key_available").boolean(e.key_available);
    w.end_object();
  }
  w.end_array();
  text_list("plugins", status.plugins);
  text_list("mcp_servers", status.mcp_servers);
  w.key("runtime_auth").begin_object();
  for (const auto& [runtime, summary] : status.runtime_auth) {
    // This key is written without the lossy quoting, relying on check_status_data to let through
    // only its three fixed names.
    w.key(runtime).begin_object();
    write_text(w, "mode", summary.mode);
    write_text(w, "model", summary.model);
    w.key("configured").boolean(summary.configured);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

std::string write_workspace_status_json(const WorkspaceStatus& status) {
  base::JsonWriter w;
  write_workspace_status_json(w, status);
  base::Result<std::string> text = std::move(w).finish();
  // Keys are fixed ASCII and values are pre-quoted, so finish() cannot fail.
  return text.ok() ? std::move(text).value() : std::string("null");
}

}  // namespace workspace_cli
