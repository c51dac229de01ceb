#include "workspace_cli/import/configure_draft.h"

#include <set>

#include "command/args.h"
#include "command/record_names.h"
#include "workspace_cli/dialog_text.h"
#include "workspace_cli/predicates.h"

namespace workspace_cli {

namespace {

using nlohmann::json;
using command::describe_json_value;
using command::invalid_type_message;
using command::kConfigureDraftRecord;
using command::kEndpointDraftRecord;
using command::kExpectSequence;
using command::kExpectString;
using command::long_array_message;
using command::missing_field_message;
using command::short_array_message;
using command::unknown_field_message;

base::Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return base::err(invalid_type_message(describe_json_value(value), kExpectString));
  return value.get<std::string>();
}

base::Result<EndpointDraft> read_endpoint(const json& value) {
  EndpointDraft out;
  if (value.is_array()) {
    std::string* fields[] = {&out.name, &out.base_url, &out.model};
    size_t i = 0;
    for (; i < 3; ++i) {
      if (i >= value.size()) return base::err(short_array_message(value.size(), kEndpointDraftRecord));
      TRY(*fields[i], read_text(value[i]));
    }
    if (value.size() > 3) return base::err(long_array_message(value.size()));
    return out;
  }
  if (!value.is_object()) {
    return base::err(invalid_type_message(describe_json_value(value), kEndpointDraftRecord.type));
  }
  bool have_name = false, have_base_url = false, have_model = false;
  for (const auto& [key, member] : value.items()) {  // ascending byte order
    if (key == "name") {
      TRY(out.name, read_text(member));
      have_name = true;
    } else if (key == "base_url") {
      TRY(out.base_url, read_text(member));
      have_base_url = true;
    } else if (key == "model") {
      TRY(out.model, read_text(member));
      have_model = true;
    } else {
      return base::err(unknown_field_message(key, {"name", "base_url", "model"}));
    }
  }
  if (!have_name) return base::err(missing_field_message("name"));
  if (!have_base_url) return base::err(missing_field_message("base_url"));
  if (!have_model) return base::err(missing_field_message("model"));
  return out;
}

base::Result<std::vector<EndpointDraft>> read_endpoints(const json& value) {
  if (!value.is_array()) return base::err(invalid_type_message(describe_json_value(value), kExpectSequence));
  std::vector<EndpointDraft> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    TRY(auto endpoint, read_endpoint(element));
    out.push_back(std::move(endpoint));
  }
  return out;
}

base::Result<std::optional<std::vector<std::string>>> read_plugins(const json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  if (!value.is_array()) return base::err(invalid_type_message(describe_json_value(value), kExpectSequence));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    TRY(auto text, read_text(element));
    out.push_back(std::move(text));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// An absolute path on this system: exactly one leading "/".
bool is_absolute_local_path(std::string_view text) {
  return !text.empty() && text[0] == '/' && (text.size() == 1 || text[1] != '/');
}

bool plugin_reference_ok(std::string_view plugin) {
  if (!is_bounded_text(plugin, 512)) return false;
  if (trim_white_space(plugin) != plugin) return false;
  if (has_bidi_control(plugin)) return false;
  if (plugin.find('=') != std::string_view::npos) return false;
  if (plugin.find("://") != std::string_view::npos) return false;
  if (plugin.substr(0, 2) == "//" || plugin.substr(0, 2) == "\\\\") return false;
  return is_absolute_local_path(plugin);
}

}  // namespace

base::Result<ConfigureDraft> read_configure_draft(const nlohmann::json& value) {
  ConfigureDraft out;
  if (value.is_array()) {
    if (value.empty()) return base::err(short_array_message(0, kConfigureDraftRecord));
    TRY(out.endpoints, read_endpoints(value[0]));
    if (value.size() >= 2) {
      TRY(out.plugins, read_plugins(value[1]));
    }
    if (value.size() > 2) return base::err(long_array_message(value.size()));
    return out;
  }
  if (!value.is_object()) {
    return base::err(invalid_type_message(describe_json_value(value), kConfigureDraftRecord.type));
  }
  bool have_endpoints = false;
  for (const auto& [key, member] : value.items()) {  // ascending byte order
    if (key == "endpoints") {
      TRY(out.endpoints, read_endpoints(member));
      have_endpoints = true;
    } else if (key == "plugins") {
      TRY(out.plugins, read_plugins(member));
    } else {
      return base::err(unknown_field_message(key, {"endpoints", "plugins"}));
    }
  }
  if (!have_endpoints) return base::err(missing_field_message("endpoints"));
  return out;
}

base::Result<ConfigureDraft> arg_configure_draft(std::string_view command_name, std::string_view key,
                                                 command::ArgsView args) {
  auto found = command::arg_lookup(command_name, key, args);
  if (!found.ok()) return base::err(command::invalid_args(key, command_name, found.error()));
  auto draft = read_configure_draft(*found.value());
  if (!draft.ok()) return base::err(command::invalid_args(key, command_name, draft.error()));
  return draft;
}

base::Result<void> validate_configure_draft(const ConfigureDraft& draft) {
  const size_t plugin_count = draft.plugins ? draft.plugins->size() : 0;
  if (draft.endpoints.size() > 16 || plugin_count > 32) return base::err(kInvalidConfig);
  std::set<std::string_view> names;
  for (const auto& endpoint : draft.endpoints) {
    if (!is_valid_entry_name(endpoint.name)) return base::err(kInvalidConfig);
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
  auto text = std::move(writer).finish();
  if (!text.ok()) return base::err(kInvalidConfig);
  return std::move(text).value();
}

std::string configure_consent_lines(const ConfigureDraft& draft) {
  std::string out;
  for (const auto& endpoint : draft.endpoints) {
    out.append("端点：").append(escape_bidi_controls(endpoint.name));
    out.append(" · ").append(escape_bidi_controls(endpoint.model));
    out.append(" · ").append(escape_bidi_controls(endpoint.base_url)).append("\n");
  }
  if (!draft.plugins) {
    out.append("插件：保留本机 CLI 当前列表（未提供新增引用）\n");
  } else if (draft.plugins->empty()) {
    out.append("插件：保留本机 CLI 当前列表（无新增引用）\n");
  } else {
    for (const auto& plugin : *draft.plugins) out.append("插件：").append(escape_bidi_controls(plugin)).append("\n");
  }
  return out;
}

std::string configure_consent_body(std::string_view environment, const ConfigureDraft& draft) {
  std::string out(environment);
  out.append(configure_consent_lines(draft));
  out.append("\n");
  out.append(kConfigureConsentClosing);
  return out;
}

}  // namespace workspace_cli
