#pragma once
// The answer of a workspace CLI run read as the public state of the local
// workspace: the result envelope, the status record, and which endpoints have
// a model key in this desktop session. Everything the program prints is
// untrusted; one failing detail refuses the whole answer.
//
// Pure readers, any thread; fill_key_availability takes the model-key lock
// of the WorkspaceCli for its pass and nothing else.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

inline constexpr char kInvalidOutput[] = "workspace_cli_invalid_output";
inline constexpr char kNotInitialized[] = "workspace_cli_not_initialized";
inline constexpr char kConfigUnavailable[] = "workspace_cli_config_unavailable";
inline constexpr char kUnavailable[] = "workspace_cli_unavailable";
inline constexpr char kStatusFailed[] = "workspace_cli_status_failed";

// Both the program and its configuration folder were found: otherwise
// "workspace_cli_unavailable", or "workspace_cli_config_unavailable" when only
// the folder is missing.
base::Result<void> require_program(const WorkspaceCli& cli);

// Collection limits of a status answer; longer collections are refused.
inline constexpr std::size_t kMaxEndpoints = 128;
inline constexpr std::size_t kMaxPlugins = 128;
inline constexpr std::size_t kMaxMcpServers = 128;
inline constexpr std::size_t kMaxRuntimeAuth = 3;
inline constexpr std::size_t kMaxAllowedCapabilities = 5;

struct EndpointStatus {
  std::string name;
  std::string model;
  std::string base_origin;  // scheme://host[:port], the port only when not the default
  std::string api_key_env;  // in memory only; never written to the page
  bool requires_key = false;
  bool key_available = false;

  bool operator==(const EndpointStatus&) const = default;
};

struct RuntimeAuthSummary {
  std::string mode;   // "host-file" or "oauth-env"
  std::string model;  // empty when the program names none
  bool configured = false;

  bool operator==(const RuntimeAuthSummary&) const = default;
};

namespace status_answer {

namespace jr = base::json_record;

// An endpoint as the program lists it; a member that is not a string reads
// as "". Other members are ignored.
struct ListedEndpoint {
  std::string name;
  std::string model;
  std::string base_url;
  std::string api_key_env;
};

inline constexpr jr::FieldSpec kListedEndpointFields[] = {
    jr::field<&ListedEndpoint::name>("name", jr::kTextOrEmpty),
    jr::field<&ListedEndpoint::model>("model", jr::kTextOrEmpty),
    jr::field<&ListedEndpoint::base_url>("base_url", jr::kTextOrEmpty),
    jr::field<&ListedEndpoint::api_key_env>("api_key_env", jr::kTextOrEmpty),
};
inline constexpr jr::RecordSpec kListedEndpointRecord{"struct ListedEndpoint", "", kListedEndpointFields,
                                                      /*by_position=*/false, /*ignore_unknown=*/true};

// Exactly "mode", "configured" and optionally "model", nothing else.
inline constexpr jr::FieldSpec kRuntimeAuthFields[] = {
    jr::field<&RuntimeAuthSummary::mode>("mode", jr::kText, true),
    jr::field<&RuntimeAuthSummary::model>("model", jr::kText),
    jr::field<&RuntimeAuthSummary::configured>("configured", jr::kBool, true),
};
inline constexpr jr::RecordSpec kRuntimeAuthRecord{"struct RuntimeAuthSummary",
                                                   "struct RuntimeAuthSummary with 3 elements", kRuntimeAuthFields,
                                                   /*by_position=*/false};

// "data" of a status answer as the program prints it, before the checks of
// its values. Other members are ignored.
struct Data {
  uint32_t version = 0;
  std::string id;
  std::string name;
  std::string root;
  std::vector<std::string> allowed_capabilities;
  bool linked = false;
  std::vector<ListedEndpoint> endpoints;
  std::vector<std::string> plugins;
  std::vector<std::string> mcp_servers;  // the names as met; a name may repeat
  std::map<std::string, RuntimeAuthSummary> runtime_auth;
};

// The MCP servers' names are kept, their values skipped.
inline void* add_server_name(void* target, std::string& name) {
  static_cast<std::vector<std::string>*>(target)->push_back(name);
  return nullptr;
}
inline constexpr jr::ValueSpec kServerNames{jr::Kind::kMap, true, jr::kExpectMap, &jr::kSkip, &add_server_name};

inline constexpr jr::FieldSpec kDataFields[] = {
    jr::field<&Data::version>("version", jr::kU32, true),
    jr::field<&Data::id>("id", jr::kText, true),
    jr::field<&Data::name>("name", jr::kText, true),
    jr::field<&Data::root>("root", jr::kText, true),
    jr::field<&Data::allowed_capabilities>("allowed_capabilities", jr::kListOf<std::string, jr::kText>),
    jr::field<&Data::linked>("linked", jr::kBool),
    jr::field<&Data::endpoints>("endpoints", jr::kListOrNull<ListedEndpoint, jr::kRecordOf<kListedEndpointRecord>>),
    jr::field<&Data::plugins>("plugins", jr::kListOrNull<std::string, jr::kText>),
    jr::field<&Data::mcp_servers>("mcp_servers", kServerNames),
    jr::field<&Data::runtime_auth>("runtime_auth",
                                   jr::kMapOrNull<RuntimeAuthSummary, jr::kRecordOf<kRuntimeAuthRecord>>),
};
// The public configuration the program prints, as the readers' messages
// name it.
inline constexpr jr::RecordSpec kDataRecord{"struct PublicConfig", "struct PublicConfig with 6 elements", kDataFields,
                                            /*by_position=*/false, /*ignore_unknown=*/true};

// The error of an answer: only its text "id" is read.
struct Error {
  std::optional<std::string> id;
};
inline constexpr jr::FieldSpec kErrorFields[] = {
    jr::field<&Error::id>("id", jr::kOptionalText),
};
inline constexpr jr::RecordSpec kErrorRecord{"struct CliError", "", kErrorFields, /*by_position=*/false,
                                             /*ignore_unknown=*/true};

// The whole answer. "ok" may hold any kind (only a boolean counts), "error"
// counts by its presence, null included.
struct Answer {
  std::optional<bool> ok;
  Error error;
  Data data;
};
inline constexpr std::size_t kOkField = 0;
inline constexpr std::size_t kErrorField = 1;
inline constexpr std::size_t kDataField = 2;
inline constexpr jr::FieldSpec kAnswerFields[] = {
    jr::field<&Answer::ok>("ok", jr::kOptionalBool),
    jr::field<&Answer::error>("error", jr::kRecordOf<kErrorRecord>),
    jr::field<&Answer::data>("data", jr::kRecordOf<kDataRecord>),
};
inline constexpr jr::RecordSpec kAnswerRecord{"struct StatusAnswer", "", kAnswerFields, /*by_position=*/false,
                                              /*ignore_unknown=*/true};

}  // namespace status_answer

// One record per command call, owned by the command until it is written.
struct WorkspaceStatus {
  uint32_t version = 0;
  std::string id;
  std::string name;
  std::string root;
  std::vector<std::string> allowed_capabilities;
  bool linked = false;
  std::vector<EndpointStatus> endpoints;
  std::vector<std::string> plugins;      // the last path component of each reference
  std::vector<std::string> mcp_servers;  // in ascending byte order
  std::map<std::string, RuntimeAuthSummary> runtime_auth;  // ascending byte order of the names

  bool operator==(const WorkspaceStatus&) const = default;
};

// The status from an already parsed answer, read by the same tables: the
// envelope rules against the exit outcome, then every check of "data".
// "version" is an integer in 0..4294967295 (it must be 1), "id", "name",
// "root" strings, "allowed_capabilities" (optional) an array of strings,
// "linked" (optional) a boolean; other members are ignored. Errors:
// "workspace_cli_invalid_output", "workspace_cli_not_initialized",
// "workspace_cli_config_unavailable", or `failure_code` (the operation's own
// failure).
base::Result<WorkspaceStatus> read_workspace_status_document(bool exit_ok, const nlohmann::json& document,
                                                             std::string_view failure_code);

// The same from the bytes the program printed, read in one pass: more than
// 65,536 bytes give "workspace_cli_output_limit", anything but one strict
// JSON value (no byte-order mark, at most 128 levels)
// "workspace_cli_invalid_output", whatever the exit outcome.
base::Result<WorkspaceStatus> read_workspace_status(bool exit_ok, std::string_view stdout_bytes,
                                                    std::string_view failure_code);
base::Result<WorkspaceStatus> read_workspace_status(const CliRunOutput& run,
                                                    std::string_view failure_code = kStatusFailed);

// Sets each endpoint's key_available: true only when it requires a key, its
// api_key_env is exactly desktop_key_variable_name(name), and a key was
// imported under that exact name. Error: "workspace_cli_state_unavailable"
// (a broken model-key lock; the record is dropped).
base::Result<WorkspaceStatus> fill_key_availability(const WorkspaceCli& cli, WorkspaceStatus status);

// Runs "workspace" "status" with `guard` (handed on to the run) and reads the
// answer. Errors: "workspace_cli_unavailable", "workspace_cli_config_unavailable",
// the runner's codes, those of read_workspace_status with
// "workspace_cli_status_failed", those of fill_key_availability.
base::Result<WorkspaceStatus> workspace_status(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                               const RunTiming& timing = {});

// The blocking work of workspace_cli_status: takes the busy flag of `cli`
// ("workspace_cli_busy" when it is held; nothing is run), then
// workspace_status with that guard.
base::Result<WorkspaceStatus> status_blocking(const WorkspaceCli& cli, const RunTiming& timing = {});

// Compact JSON, members in record order; api_key_env is never written.
void write_workspace_status_json(base::JsonWriter& writer, const WorkspaceStatus& status);
std::string write_workspace_status_json(const WorkspaceStatus& status);

}  // namespace workspace_cli
