/*
 * Reports what the workspace CLI can do here and how its connector stands, then turns each record
 * into JSON for the page. Both services check the caller's origin before they read anything from
 * the WorkspaceCli, and the writers work on the finished records alone.
 */
#include "workspace_cli/commands_sync.h"

#include "base/json_writer.h"
#include "workspace_cli/origin.h"
#include "workspace_cli/status.h"

namespace workspace_cli {
namespace {

// The page relies on this text, even though the client is not a Windows one.
constexpr char kConfigConnectOnly[] = "workspace_cli_windows_config_connect_only";
constexpr char kLocalConsentRequired[] = "workspace_cli_local_consent_required";
constexpr char kSourceSidecar[] = "sidecar";
constexpr char kSourceUnavailable[] = "unavailable";
constexpr char kSessionOnly[] = "session_only";

// Texts go through the lossy quoting so that the writers cannot fail.
void write_text(base::JsonWriter& w, std::string_view key, std::string_view text) {
  // The quoted text is already a JSON string, so it goes in raw; writing it as a plain value would
  // quote it twice.
  w.key(key).raw(base::json_quote_lossy(text));
}

// An absent text still writes its key, with null, so the page finds the member in every answer.
void write_optional_text(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.raw(base::json_quote_lossy(*text));
  } else {
    w.null();
  }
}

std::string finish(base::JsonWriter&& w) {
  base::Result<std::string> text = std::move(w).finish();
  // Keys are fixed ASCII and values are pre-quoted, so finish() cannot fail.
  return text.ok() ? std::move(text).value() : std::string("null");
}

std::string_view page_state(const ConnectorStatus& status) {
  switch (status.state) {
    case ConnectorState::kStarting: return "starting";
    case ConnectorState::kStopping: return "stopping";
    case ConnectorState::kFailed: return "failed";
    case ConnectorState::kConnected: return status.active && status.connected ? "running" : "stopped";
    case ConnectorState::kStopped: return "stopped";
  }
  // A state that matches no case reads as stopped, so the page is never told of a running
  // connector by mistake.
  return "stopped";
}

}  // namespace

CliAvailability cli_availability(const WorkspaceCli& cli) {
  CliAvailability a;
  const bool all = cli.executable.has_value() && cli.config_dir.has_value();
  a.available = a.init_supported = a.connector_supported = a.configuration_supported = a.link_supported =
      a.capabilities_supported = all;
  // The program is looked at first, so with both missing the reason names the program. With a
  // program but no folder, all flags are false, the reason is kConfigUnavailable and the source is
  // still "sidecar".
  if (!cli.executable) {
    a.reason = kUnavailable;
  } else if (!cli.config_dir) {
    a.reason = kConfigUnavailable;
  } else {
    // A reason is set even when everything is available, so a reader must go by the flags and not
    // by a null reason.
    a.reason = kConfigConnectOnly;
  }
  a.limitation = kLocalConsentRequired;
  a.executable_source = cli.executable ? kSourceSidecar : kSourceUnavailable;
  a.model_key_persistence = kSessionOnly;
  return a;
}

base::Result<CliAvailability> workspace_cli_availability(const platform::WebviewRef& window,
                                                         const WorkspaceCli& cli, std::string_view hosted_host) {
  // A refused caller gets only the error, and learns nothing about the program or the folder.
  TRY_VOID(check_caller_origin(window, hosted_host));
  return cli_availability(cli);
}

base::Result<ConnectorStatus> workspace_cli_connector_status(const platform::WebviewRef& window,
                                                             const WorkspaceCli& cli, std::string_view hosted_host) {
  TRY_VOID(check_caller_origin(window, hosted_host));
  // Both cli.connector and its status must be non-null here. The answer is a copy, so the
  // supervisor may change the held status while the JSON is written.
  return connector_status_snapshot(*cli.connector->status);
}

std::string write_availability_json(const CliAvailability& a) {
  base::JsonWriter w;
  w.begin_object();
  w.key("available").boolean(a.available);
  w.key("init_supported").boolean(a.init_supported);
  w.key("connector_supported").boolean(a.connector_supported);
  w.key("configuration_supported").boolean(a.configuration_supported);
  w.key("link_supported").boolean(a.link_supported);
  w.key("capabilities_supported").boolean(a.capabilities_supported);
  write_optional_text(w, "reason", a.reason);
  write_text(w, "limitation", a.limitation);
  write_text(w, "executable_source", a.executable_source);
  write_text(w, "model_key_persistence", a.model_key_persistence);
  w.end_object();
  return finish(std::move(w));
}

// The active and connected flags are folded into the state and not written themselves. A connector
// that has just been started gives {"state":"starting","error":null}.
std::string write_connector_state_json(const ConnectorStatus& status) {
  base::JsonWriter w;
  w.begin_object();
  write_text(w, "state", page_state(status));
  write_optional_text(w, "error", status.error);
  w.end_object();
  return finish(std::move(w));
}

}  // namespace workspace_cli
