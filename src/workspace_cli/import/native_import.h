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

struct ImportedMcp {
  std::string command;
  std::vector<std::string> args;          // file order
  std::map<std::string, std::string> env;  // ascending byte order of the names
};

struct ImportedAuth {
  std::string mode;
  std::string source;
  std::string model;  // empty when the file gives none
};

// Absent sections are nullopt; an empty array or object is a present, empty
// list or map. Maps are ordered by name in ascending byte order; a name
// given twice in one map keeps the later value.
struct NativeImport {
  std::optional<std::vector<ImportedEndpoint>> endpoints;
  std::optional<std::vector<std::string>> plugins;
  std::optional<std::map<std::string, ImportedMcp>> mcp_servers;
  std::optional<std::map<std::string, ImportedAuth>> runtime_auth;
};

// Reads the whole of `text` (JSON in UTF-8, one value, only space, tab, line
// feed and carriage return around it; a byte-order mark, comments and
// trailing commas refused) as a NativeImport. Records come as objects or as
// arrays of their values in declaration order (NativeImport 0-4 elements,
// ImportedEndpoint 3-5, ImportedMcp 1-3, ImportedAuth 2-3). Reading stops at
// the first refusal; nothing read survives it. The error is a reader message
// with its position ("unknown field `x`, expected … at line 1 column 5"): it
// may quote the file, so callers replace it by their own code and never
// show or log it.
base::Result<NativeImport> parse_native_import(std::string_view text);

}  // namespace workspace_cli
