/*
 * Reads a configuration draft from JSON, checks it against fixed limits, and renders it as merge
 * JSON or as text for the consent dialog. Both readers use the same record specification, so a
 * draft has one shape whichever way it arrives. They test that shape and nothing more: counts,
 * duplicates and text rules belong to validate_configure_draft, which neither the readers nor the
 * renderers call, so a caller has to run it in between.
 */
#include "workspace_cli/import/configure_draft.h"

#include <set>

#include "base/utf8.h"
#include "platform/args.h"
#include "workspace_cli/dialog_text.h"
#include "workspace_cli/predicates.h"

namespace workspace_cli {

namespace {

// An absolute path on this system: exactly one leading "/".
bool is_absolute_local_path(std::string_view text) {
  // The size test comes before text[1] is read, so "/" alone passes without a read past its end.
  // "/opt/x" passes too, while "//opt/x" fails on its second byte.
  return !text.empty() && text[0] == '/' && (text.size() == 1 || text[1] != '/');
}

bool plugin_reference_ok(std::string_view plugin) {
  if (!is_bounded_text(plugin, 512)) return false;
  // Trimming that changes anything means there was white space at an end; the reference is
  // refused, not silently corrected.
  if (base::trim_unicode_white_space(plugin) != plugin) return false;
  if (has_bidi_control(plugin)) return false;
  if (plugin.find('=') != std::string_view::npos) return false;
  if (plugin.find("://") != std::string_view::npos) return false;
  if (plugin.substr(0, 2) == "//" || plugin.substr(0, 2) == "\\\\") return false;
  return is_absolute_local_path(plugin);
}

}  // namespace

base::Result<ConfigureDraft> read_configure_draft(const nlohmann::json& value) {
  ConfigureDraft out;
  TRY_VOID(base::json_record::read_value(value, base::json_record::kRecordOf<kConfigureDraftRecord>, &out));
  return out;
}

base::Result<ConfigureDraft> arg_configure_draft(std::string_view command_name, std::string_view key,
                                                 const platform::Payload& args) {
  ConfigureDraft out;
  TRY_VOID(platform::arg_read(command_name, key, args, base::json_record::kRecordOf<kConfigureDraftRecord>, &out));
  return out;
}

base::Result<void> validate_configure_draft(const ConfigureDraft& draft) {
  // An absent list counts as zero here, so only a given list can exceed the limit of 32.
  const size_t plugin_count = draft.plugins ? draft.plugins->size() : 0;
  if (draft.endpoints.size() > 16 || plugin_count > 32) return base::err(kInvalidConfig);
  // The set holds views into the draft's own strings, which stay in place for the whole check.
  std::set<std::string_view> names;
  for (const auto& endpoint : draft.endpoints) {
    if (!is_valid_entry_name(endpoint.name)) return base::err(kInvalidConfig);
    // insert reports false for a name already held, so the names "a", "b", "a" fail at the third
    // endpoint.
    if (!names.insert(endpoint.name).second) return base::err(kInvalidConfig);
    if (!is_bounded_text(endpoint.model, 160) || has_bidi_control(endpoint.model)) return base::err(kInvalidConfig);
    if (!validate_endpoint_base_url(endpoint.base_url)) return base::err(kInvalidConfig);
  }
  if (draft.plugins) {
    std::set<std::string_view> seen;
    for (const auto& plugin : *draft.plugins) {
      if (!plugin_reference_ok(plugin)) return base::err(kInvalidConfig);
      if (!seen.insert(plugin).second) return base::err(kInvalidConfig);
    }
  }
  return base::ok();
}

void endpoint_drafts_to_json(const std::vector<EndpointDraft>& drafts, base::JsonWriter& writer) {
  for (const auto& draft : drafts) {
    writer.begin_object();
    writer.key("base_url").string(draft.base_url);
    writer.key("model").string(draft.model);
    writer.key("name").string(draft.name);
    writer.end_object();
  }
}

base::Result<std::string> configure_merge_input(const ConfigureDraft& draft) {
  base::JsonWriter writer;
  writer.begin_object();
  writer.key("endpoints").begin_array();
  endpoint_drafts_to_json(draft.endpoints, writer);
  writer.end_array();
  if (draft.plugins) {
    writer.key("plugins").begin_array();
    for (const auto& plugin : *draft.plugins) writer.string(plugin);
    writer.end_array();
  }
  writer.end_object();
  // finish consumes the writer, hence the move; nothing may be written to it afterwards.
  auto text = std::move(writer).finish();
  if (!text.ok()) return base::err(kInvalidConfig);
  return std::move(text).value();
}

DialogBody configure_consent_lines(const ConfigureDraft& draft) {
  DialogBody out;
  for (const auto& endpoint : draft.endpoints) {
    // Draft data goes in through add_value and fixed wording through add; a new field has to keep
    // to that split.
    out.add("端点：").add_value(endpoint.name);
    out.add(" · ").add_value(endpoint.model);
    out.add(" · ").add_value(endpoint.base_url).add("\n");
  }
  // Neither of the first two cases adds a reference, but the wording tells the user whether the
  // list was left out or given empty.
  if (!draft.plugins) {
    out.add("插件：保留本机 CLI 当前列表（未提供新增引用）\n");
  } else if (draft.plugins->empty()) {
    out.add("插件：保留本机 CLI 当前列表（无新增引用）\n");
  } else {
    for (const auto& plugin : *draft.plugins) out.add("插件：").add_value(plugin).add("\n");
  }
  return out;
}

DialogBody configure_consent_body(DialogBody environment, const ConfigureDraft& draft) {
  DialogBody out = std::move(environment);
  out.add(configure_consent_lines(draft));
  // The draft's lines already end in a line feed, so this one produces the empty line before the
  // closing paragraph.
  out.add("\n");
  out.add(kConfigureConsentClosing);
  return out;
}

}  // namespace workspace_cli
