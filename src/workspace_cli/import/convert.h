#pragma once
// The trusted configuration file turned into what the import needs: the
// document for the workspace CLI program's plain configure run, the lines of
// the consent dialog and the model keys, which go nowhere but the session's
// key store.
//
// Pure functions; any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "workspace_cli/import/configure_draft.h"
#include "workspace_cli/import/native_import.h"
#include "workspace_cli/secret_text.h"

namespace workspace_cli {

inline constexpr char kInvalidImport[] = "workspace_cli_invalid_import";
inline constexpr char kAuthImportUnsupported[] = "workspace_cli_auth_import_unsupported";
inline constexpr char kImportInputLimit[] = "workspace_cli_input_limit";

// The largest file the import reads, and the largest input it converts.
inline constexpr size_t kImportFileCap = 65536;
// The largest consent summary a file may produce.
inline constexpr size_t kImportSummaryCap = 16384;

struct ConvertedImport {
  // Compact JSON, members of every object in ascending byte order, one
  // member per section the file has. Holds no model key.
  std::string document;
  // One line per endpoint, plugin, MCP server and account attachment, each
  // ended by a line feed; each name, model, address, plugin, program and
  // file a value.
  DialogBody consent_lines;
  // Endpoint name -> model key, for every endpoint that has one.
  std::map<std::string, SecretText> keys;
};

// name, base_url and model of each endpoint, in order.
std::vector<EndpointDraft> endpoint_drafts_from_import(const std::vector<ImportedEndpoint>& endpoints);

// The document's JSON of one MCP server ({"args","command","env"}), of the
// "mcp_servers" map, of one account attachment ({"mode","model","source"})
// and of the "runtime_auth" map, written to `writer`.
void imported_mcp_json(const ImportedMcp& mcp, base::JsonWriter& writer);
void imported_mcp_servers_json(const std::map<std::string, ImportedMcp>& servers, base::JsonWriter& writer);
void imported_auth_json(const ImportedAuth& auth, base::JsonWriter& writer);
void runtime_auth_json(const std::map<std::string, ImportedAuth>& attachments, base::JsonWriter& writer);

// Checks and converts the bytes of a trusted configuration file. Errors, the
// first that applies in this order: "workspace_cli_input_limit" (over
// 65,536 bytes); "workspace_cli_invalid_import" (unreadable); then by
// section, endpoints, plugins, MCP servers, account attachments:
// "workspace_cli_invalid_config" (the endpoints and plugins as a draft),
// "workspace_cli_invalid_import" (a refused model key, MCP server, more than
// 32 servers or 3 attachments), "workspace_cli_auth_import_unsupported" (an
// attachment other than a "host-file" one of claude, codex or pi with an
// absolute source and a model of at most 256 bytes); last
// "workspace_cli_invalid_import" for a file without sections or a summary
// over 16,384 bytes.
base::Result<ConvertedImport> convert_native_import(std::string_view bytes);

}  // namespace workspace_cli
