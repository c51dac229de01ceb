#pragma once

// The status answer as the program prints it: the record tables its reader
// (status.cc) reads it by, before the checks of its values. Data only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "workspace_cli/status.h"

namespace workspace_cli {

// The status answer as the program prints it: the record tables it is read
// by, before the checks of its values.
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
inline constexpr jr::RecordSpec kListedEndpointRecord{.type = "struct ListedEndpoint", .fields = kListedEndpointFields,
                                                      .by_position = false, .ignore_unknown = true};

// Exactly "mode", "configured" and optionally "model", nothing else.
inline constexpr jr::FieldSpec kRuntimeAuthFields[] = {
    jr::field<&RuntimeAuthSummary::mode>("mode", jr::kText, true),
    jr::field<&RuntimeAuthSummary::model>("model", jr::kText),
    jr::field<&RuntimeAuthSummary::configured>("configured", jr::kBool, true),
};
inline constexpr jr::RecordSpec kRuntimeAuthRecord{.type = "struct RuntimeAuthSummary", .fields = kRuntimeAuthFields,
                                                   .by_position = false};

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
inline constexpr jr::ValueSpec kServerNames{.kind = jr::Kind::kMap,
                                            .null_is_absent = true,
                                            .expected = jr::kExpectMap,
                                            .element = &jr::kSkip,
                                            .add = &add_server_name};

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
// The public configuration the program prints, named as the program's own
// record is: its length counts that record's six fields, not this table's.
inline constexpr jr::RecordSpec kDataRecord{.type = "struct PublicConfig", .fields = kDataFields,
                                            .by_position = false, .ignore_unknown = true,
                                            .length = "struct PublicConfig with 6 elements"};

// The error of an answer: only its text "id" is read.
struct Error {
  std::optional<std::string> id;
};
inline constexpr jr::FieldSpec kErrorFields[] = {
    jr::field<&Error::id>("id", jr::kOptionalText),
};
inline constexpr jr::RecordSpec kErrorRecord{.type = "struct CliError", .fields = kErrorFields, .by_position = false,
                                             .ignore_unknown = true};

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
inline constexpr jr::RecordSpec kAnswerRecord{.type = "struct StatusAnswer", .fields = kAnswerFields,
                                              .by_position = false, .ignore_unknown = true};

}  // namespace status_answer

}  // namespace workspace_cli
