/*
 * Turns the bytes of a trusted configuration file into a JSON document, consent lines and a map of
 * model keys. The sections are checked in turn, each adding its consent lines, and the document is
 * written only after every check has passed. On the way each model key is moved out of its parsed
 * endpoint into the key map, and the document names an environment variable instead. The JSON
 * helpers check nothing themselves, so they rely on the conversion having refused bad values
 * first.
 */
#include "workspace_cli/import/convert.h"

#include "workspace_cli/dialog_text.h"
#include "workspace_cli/predicates.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

namespace {

// The count limits are inclusive, as the tests below use ">": 32 servers pass and 33 are refused.
constexpr size_t kMaxMcpServers = 32;
constexpr size_t kMaxMcpArgs = 128;
constexpr size_t kMaxMcpEnv = 128;
constexpr size_t kMaxMcpArgBytes = 8192;
constexpr size_t kMaxAttachments = 3;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxAuthModelBytes = 256;

// Finds control characters in UTF-8 bytes, tab and line feed included. U+0085 is C2 85 and is
// found; U+00A9 is C2 A9 and is not, since A9 lies above 9F. The index test keeps a final C2 from
// causing a read past the end.
bool has_control_char(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Absolute on this system: exactly one leading "/".
bool is_absolute_source(std::string_view text) {
  return !text.empty() && text[0] == '/' && (text.size() == 1 || text[1] != '/');
}

bool is_attachment_runtime(std::string_view name) { return name == "claude" || name == "codex" || name == "pi"; }

void write_string_list(const std::vector<std::string>& list, base::JsonWriter& writer) {
  writer.begin_array();
  for (const auto& text : list) writer.string(text);
  writer.end_array();
}

}  // namespace

std::vector<EndpointDraft> endpoint_drafts_from_import(const std::vector<ImportedEndpoint>& endpoints) {
  std::vector<EndpointDraft> out;
  out.reserve(endpoints.size());
  // Only these three fields are copied, so a draft carries neither the model key nor api_key_env.
  for (const auto& e : endpoints) out.push_back(EndpointDraft{e.name, e.base_url, e.model});
  return out;
}

// Members are written in ascending byte order, as ConvertedImport::document promises; a new member
// has to go in at its sorted place.
void imported_mcp_json(const ImportedMcp& mcp, base::JsonWriter& writer) {
  writer.begin_object();
  writer.key("args");
  write_string_list(mcp.args, writer);
  writer.key("command").string(mcp.command);
  writer.key("env").begin_object();
  for (const auto& [name, value] : mcp.env) writer.key(name).string(value);
  writer.end_object();
  writer.end_object();
}

void imported_mcp_servers_json(const std::map<std::string, ImportedMcp>& servers, base::JsonWriter& writer) {
  writer.begin_object();
  // std::map iterates in ascending key order, so servers need no sorting here.
  for (const auto& [name, mcp] : servers) {
    writer.key(name);
    imported_mcp_json(mcp, writer);
  }
  writer.end_object();
}

void imported_auth_json(const ImportedAuth& auth, base::JsonWriter& writer) {
  writer.begin_object();
  writer.key("mode").string(auth.mode);
  writer.key("model").string(auth.model);
  writer.key("source").string(auth.source);
  writer.end_object();
}

void runtime_auth_json(const std::map<std::string, ImportedAuth>& attachments, base::JsonWriter& writer) {
  writer.begin_object();
  for (const auto& [name, auth] : attachments) {
    writer.key(name);
    imported_auth_json(auth, writer);
  }
  writer.end_object();
}

base::Result<ConvertedImport> convert_native_import(std::string_view bytes) {
  // Tested before parsing, so an oversized file gets its own error code and is never parsed;
  // exactly 65,536 bytes still pass.
  if (bytes.size() > kImportFileCap) return base::err(kImportInputLimit);
  auto parsed = parse_native_import(bytes);
  if (!parsed.ok()) return base::err(kInvalidImport);
  NativeImport& file = parsed.value();

  ConvertedImport out;
  // The api_key_env member of each endpoint in the document.
  std::vector<std::string> key_variables;

  if (file.endpoints) {
    // The plugins are checked along with the endpoints, so a bad plugin reference ends the import
    // here, before any model key is looked at.
    ConfigureDraft draft{endpoint_drafts_from_import(*file.endpoints), file.plugins};
    if (!validate_configure_draft(draft).ok()) return base::err(kInvalidConfig);
    key_variables.reserve(file.endpoints->size());
    for (auto& endpoint : *file.endpoints) {
      out.consent_lines.add("端点：").add_value(endpoint.name);
      out.consent_lines.add(" · ").add_value(endpoint.model);
      out.consent_lines.add(" · ").add_value(endpoint.base_url).add("\n");
      if (endpoint.api_key) {
        if (!is_bounded_text(endpoint.api_key->view(), kMaxTextBytes)) return base::err(kInvalidImport);
        // retain_session_keys in import.cc later compares an endpoint's api_key_env with this same
        // derived name; if the two differed, the imported key would be dropped from the session.
        key_variables.push_back(desktop_key_variable_name(endpoint.name));
        // Validation has already refused duplicate names, so this never replaces another
        // endpoint's key.
        out.keys.insert_or_assign(endpoint.name, std::move(*endpoint.api_key));
        // A moved-from optional still counts as set; the reset leaves the parsed endpoint without
        // a key.
        endpoint.api_key.reset();
      } else {
        // An endpoint with neither member gets an empty string, which keeps this list in step with
        // the endpoints.
        key_variables.push_back(endpoint.api_key_env.value_or(std::string()));
      }
    }
  }

  if (file.plugins) {
    // Needed for a file that has plugins but no endpoints, where the check above did not run.
    ConfigureDraft draft{{}, file.plugins};
    if (!validate_configure_draft(draft).ok()) return base::err(kInvalidConfig);
    for (const auto& plugin : *file.plugins) {
      out.consent_lines.add("插件：").add_value(plugin).add("\n");
    }
  }

  if (file.mcp_servers) {
    if (file.mcp_servers->size() > kMaxMcpServers) return base::err(kInvalidImport);
    for (const auto& [name, mcp] : *file.mcp_servers) {
      if (!is_valid_entry_name(name)) return base::err(kInvalidImport);
      if (!is_bounded_text(mcp.command, kMaxTextBytes) || has_bidi_control(mcp.command)) {
        return base::err(kInvalidImport);
      }
      if (mcp.args.size() > kMaxMcpArgs || mcp.env.size() > kMaxMcpEnv) return base::err(kInvalidImport);
      for (const auto& arg : mcp.args) {
        // An empty argument is accepted: it has no bytes to refuse, and nothing here asks for
        // text.
        if (arg.size() > kMaxMcpArgBytes || has_control_char(arg)) return base::err(kInvalidImport);
      }
      out.consent_lines.add("MCP：").add_value(name);
      out.consent_lines.add(" · 可执行文件 ").add_value(mcp.command);
      out.consent_lines.add(" · ").add(std::to_string(mcp.args.size())).add(" 个参数（不展示内容）\n");
    }
  }

  if (file.runtime_auth) {
    // The loop accepts three names and map keys are unique, so a fourth attachment would fail
    // there anyway. Counting first makes the error "workspace_cli_invalid_import" instead of the
    // attachment code.
    if (file.runtime_auth->size() > kMaxAttachments) return base::err(kInvalidImport);
    for (const auto& [name, auth] : *file.runtime_auth) {
      if (!is_attachment_runtime(name) || auth.mode != "host-file") return base::err(kAuthImportUnsupported);
      if (!is_bounded_text(auth.source, kMaxTextBytes) || has_bidi_control(auth.source) ||
          !is_absolute_source(auth.source)) {
        return base::err(kAuthImportUnsupported);
      }
      // An empty model skips the text check and is written to the document as an empty string.
      if (!auth.model.empty() && !is_bounded_text(auth.model, kMaxAuthModelBytes)) {
        return base::err(kAuthImportUnsupported);
      }
      out.consent_lines.add("账号附件：").add_value(name);
      out.consent_lines.add(" · 本机凭据文件 ").add_value(auth.source).add("\n");
    }
  }

  // This asks whether a section is present, not whether it holds anything, so a present but empty
  // list is enough to pass.
  if (!file.endpoints && !file.plugins && !file.mcp_servers && !file.runtime_auth) return base::err(kInvalidImport);
  // Measured in bytes once the last line is in; the environment and file path that the dialog adds
  // later do not count.
  if (out.consent_lines.text().size() > kImportSummaryCap) return base::err(kInvalidImport);

  base::JsonWriter writer;
  writer.begin_object();
  // Sections are written in ascending byte order, which puts "mcp_servers" before "plugins"
  // although the checks above run the other way round.
  if (file.endpoints) {
    writer.key("endpoints").begin_array();
    for (size_t i = 0; i < file.endpoints->size(); ++i) {
      const auto& endpoint = (*file.endpoints)[i];
      writer.begin_object();
      // Both branches of the endpoint loop pushed exactly one entry, so index i names the same
      // endpoint in both lists.
      writer.key("api_key_env").string(key_variables[i]);
      writer.key("base_url").string(endpoint.base_url);
      writer.key("model").string(endpoint.model);
      writer.key("name").string(endpoint.name);
      writer.end_object();
    }
    writer.end_array();
  }
  if (file.mcp_servers) {
    writer.key("mcp_servers");
    imported_mcp_servers_json(*file.mcp_servers, writer);
  }
  if (file.plugins) {
    writer.key("plugins");
    write_string_list(*file.plugins, writer);
  }
  if (file.runtime_auth) {
    writer.key("runtime_auth");
    runtime_auth_json(*file.runtime_auth, writer);
  }
  writer.end_object();
  auto document = std::move(writer).finish();
  if (!document.ok()) return base::err(kInvalidImport);
  out.document = std::move(document).value();
  return out;
}

}  // namespace workspace_cli
