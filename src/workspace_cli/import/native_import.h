#pragma once
// The trusted configuration file of workspace_cli_import and its strict
// reader. The reader refuses keys a record does not have, keys given twice,
// values of the wrong JSON kind and anything after the top value; it sets no
// limits on texts or lists (the import checks those).
//
// Pure; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "workspace_cli/secret_text.h"

namespace workspace_cli {

struct ImportedEndpoint {
  std::string name;
  std::string base_url;
  std::string model;
  std::optional<SecretText> api_key;  // a model key: never shown, written or logged
  std::optional<std::string> api_key_env;
};

// The model key goes straight into its wiping holder.
inline void put_api_key(void* target, std::string& text) {
  static_cast<std::optional<SecretText>*>(target)->emplace(std::move(text));
}
inline constexpr base::json_record::ValueSpec kApiKeyText{.kind = base::json_record::Kind::kText,
                                                         .null_is_absent = true,
                                                         .expected = base::json_record::kExpectString,
                                                         .put_text = &put_api_key};

inline constexpr base::json_record::FieldSpec kImportedEndpointFields[] = {
    base::json_record::field<&ImportedEndpoint::name>("name", base::json_record::kText, true),
    base::json_record::field<&ImportedEndpoint::base_url>("base_url", base::json_record::kText, true),
    base::json_record::field<&ImportedEndpoint::model>("model", base::json_record::kText, true),
    base::json_record::field<&ImportedEndpoint::api_key>("api_key", kApiKeyText),
    base::json_record::field<&ImportedEndpoint::api_key_env>("api_key_env", base::json_record::kOptionalText),
};
inline constexpr base::json_record::RecordSpec kImportedEndpointRecord{
    .type = "struct ImportedEndpoint", .fields = kImportedEndpointFields};

struct ImportedMcp {
  std::string command;
  std::vector<std::string> args;          // file order
  std::map<std::string, std::string> env;  // ascending byte order of the names
};

inline constexpr base::json_record::FieldSpec kImportedMcpFields[] = {
    base::json_record::field<&ImportedMcp::command>("command", base::json_record::kText, true),
    base::json_record::field<&ImportedMcp::args>(
        "args", base::json_record::kListOf<std::string, base::json_record::kText>),
    base::json_record::field<&ImportedMcp::env>("env",
                                                base::json_record::kMapOf<std::string, base::json_record::kText>),
};
inline constexpr base::json_record::RecordSpec kImportedMcpRecord{.type = "struct ImportedMcp",
                                                                  .fields = kImportedMcpFields};

struct ImportedAuth {
  std::string mode;
  std::string source;
  std::string model;  // empty when the file gives none
};

inline constexpr base::json_record::FieldSpec kImportedAuthFields[] = {
    base::json_record::field<&ImportedAuth::mode>("mode", base::json_record::kText, true),
    base::json_record::field<&ImportedAuth::source>("source", base::json_record::kText, true),
    base::json_record::field<&ImportedAuth::model>("model", base::json_record::kText),
};
inline constexpr base::json_record::RecordSpec kImportedAuthRecord{.type = "struct ImportedAuth",
                                                                   .fields = kImportedAuthFields};

// Absent sections are nullopt; an empty array or object is a present, empty
// list or map. Maps are ordered by name in ascending byte order; a name
// given twice in one map keeps the later value.
struct NativeImport {
  std::optional<std::vector<ImportedEndpoint>> endpoints;
  std::optional<std::vector<std::string>> plugins;
  std::optional<std::map<std::string, ImportedMcp>> mcp_servers;
  std::optional<std::map<std::string, ImportedAuth>> runtime_auth;
};

// null stands for an absent section.
inline constexpr base::json_record::FieldSpec kNativeImportFields[] = {
    base::json_record::field<&NativeImport::endpoints>(
        "endpoints", base::json_record::kOptionalListOf<ImportedEndpoint,
                                                        base::json_record::kRecordOf<kImportedEndpointRecord>>),
    base::json_record::field<&NativeImport::plugins>(
        "plugins", base::json_record::kOptionalListOf<std::string, base::json_record::kText>),
    base::json_record::field<&NativeImport::mcp_servers>(
        "mcp_servers",
        base::json_record::kOptionalMapOf<ImportedMcp, base::json_record::kRecordOf<kImportedMcpRecord>>),
    base::json_record::field<&NativeImport::runtime_auth>(
        "runtime_auth",
        base::json_record::kOptionalMapOf<ImportedAuth, base::json_record::kRecordOf<kImportedAuthRecord>>),
};
inline constexpr base::json_record::RecordSpec kNativeImportRecord{.type = "struct NativeImport",
                                                                   .fields = kNativeImportFields};

// Reads the whole of `text` (JSON in UTF-8, one value, only space, tab, line
// feed and carriage return around it; a byte-order mark, comments and
// trailing commas refused) as a NativeImport. Records come as objects or as
// arrays of their values in declaration order (NativeImport 0-4 elements,
// ImportedEndpoint 3-5, ImportedMcp 1-3, ImportedAuth 2-3). Reading stops at
// the first refusal; nothing read survives it. The error is a reader message
// ("unknown field `x`, expected …") or the JSON library's: it may quote the
// file, so callers replace it by their own code and never show or log it.
base::Result<NativeImport> parse_native_import(std::string_view text);

}  // namespace workspace_cli
