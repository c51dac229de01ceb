#pragma once
// The configuration draft of workspace_cli_configure: endpoints to add or
// update and plugin references to add. Read from the call's JSON value,
// checked, shown in the consent dialog and turned into the merge input the
// workspace CLI program reads on its standard input. The client keeps
// nothing of it.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "platform/args.h"
#include "workspace_cli/dialog_text.h"

namespace workspace_cli {

inline constexpr char kInvalidConfig[] = "workspace_cli_invalid_config";

struct EndpointDraft {
  std::string name;
  std::string base_url;
  std::string model;

  bool operator==(const EndpointDraft&) const = default;
};

inline constexpr base::json_record::FieldSpec kEndpointDraftFields[] = {
    base::json_record::field<&EndpointDraft::name>("name", base::json_record::kText, true),
    base::json_record::field<&EndpointDraft::base_url>("base_url", base::json_record::kText, true),
    base::json_record::field<&EndpointDraft::model>("model", base::json_record::kText, true),
};
inline constexpr base::json_record::RecordSpec kEndpointDraftRecord{.type = "struct EndpointDraft",
                                                                    .fields = kEndpointDraftFields};

struct ConfigureDraft {
  std::vector<EndpointDraft> endpoints;
  // Absent (missing or null) and empty are different requests.
  std::optional<std::vector<std::string>> plugins;

  bool operator==(const ConfigureDraft&) const = default;
};

inline constexpr base::json_record::FieldSpec kConfigureDraftFields[] = {
    base::json_record::field<&ConfigureDraft::endpoints>(
        "endpoints",
        base::json_record::kListOf<EndpointDraft, base::json_record::kRecordOf<kEndpointDraftRecord>>, true),
    base::json_record::field<&ConfigureDraft::plugins>(
        "plugins", base::json_record::kOptionalListOf<std::string, base::json_record::kText>),
};
inline constexpr base::json_record::RecordSpec kConfigureDraftRecord{.type = "struct ConfigureDraft",
                                                                     .fields = kConfigureDraftFields};

// Reads `value` as a draft: an object with exactly "endpoints" and an
// optional "plugins" (null = absent), or an array [endpoints] or
// [endpoints, plugins]; each endpoint an object with exactly "name",
// "base_url" and "model", or an array of those three strings. Object
// members are read in ascending byte order of their names (an unknown name
// is refused at its turn), then missing fields are reported in declaration
// order. The error is the reader's message ("invalid type: null, expected
// struct ConfigureDraft", "missing field `endpoints`", …), for the command
// layer to wrap.
base::Result<ConfigureDraft> read_configure_draft(const nlohmann::json& value);

// The call's argument `key` of `command_name` read as a draft. The error is
// the page's text: "invalid args `{key}` for command `{command_name}`: "
// followed by "command … missing required key {key}" or the reader's
// message.
base::Result<ConfigureDraft> arg_configure_draft(std::string_view command_name, std::string_view key,
                                                 const platform::Payload& args);

// Success, or "workspace_cli_invalid_config": at most 16 endpoints and 32
// plugin references; each endpoint a valid entry name not used before in
// the draft (bytes compared), a model of at most 160 bytes that is not blank
// and holds no control or bidirectional formatting character, an acceptable
// base URL; each plugin reference at most 512 bytes, not blank, without
// white space at either end, no control or bidirectional formatting
// character, no "=", no "://", not starting with "//" or two backslashes, an
// absolute path (exactly one leading "/"), and not given before.
base::Result<void> validate_configure_draft(const ConfigureDraft& draft);

// Appends one object {"base_url","model","name"} per draft, in order, to the
// array `writer` has open.
void endpoint_drafts_to_json(const std::vector<EndpointDraft>& drafts, base::JsonWriter& writer);

// {"endpoints":[…],"plugins":[…]}, compact, "plugins" only when the draft
// has a list (also an empty one). Error: "workspace_cli_invalid_config" when
// the writer fails.
base::Result<std::string> configure_merge_input(const ConfigureDraft& draft);

// The consent dialog of a configure call.
inline constexpr char kConfigureConsentTitle[] = "Morvane · 修改本机配置";
inline constexpr char kConfigureConsentAccept[] = "保存本机配置";
inline constexpr char kConfigureConsentClosing[] =
    "按名称新增或更新端点，保留未提供的现有端点；插件引用追加去重，不删除现有引用。保留 MCP/账号附件及远程许可。"
    "完整替换或删除端点、插件、MCP 请通过本机可信文件导入。仅名称和 API 地址都未改变的端点可保留当前密钥引用；"
    "修改 API 地址会清除引用，若需重新附加请通过本机可信文件导入。执行时会向所选 API 地址发送内容。"
    "插件可能执行代码并访问宿主机。此次只保存，不安装、不调用模型、不启动连接器。";

// The draft's lines of the consent body, each ended by a line feed: one
// "端点：" line per endpoint, then the plugin lines, each name, model,
// address and plugin a value.
DialogBody configure_consent_lines(const ConfigureDraft& draft);

// `environment` (the two status lines, each ended by a line feed), the
// draft's lines, an empty line and the closing paragraph (no line feed
// after it).
DialogBody configure_consent_body(DialogBody environment, const ConfigureDraft& draft);

}  // namespace workspace_cli
