#include "workspace_cli/approvals/approvals.h"

#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/json_grammar.h"
#include "workspace_cli/dialog_text.h"
#include "workspace_cli/predicates.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"

namespace workspace_cli {
namespace {

using Json = nlohmann::json;

// The texts of the review dialog, shown exactly as written here.
constexpr char kReviewTitle[] = "Morvane · 本机操作审批";
constexpr char kReviewAllowLabel[] = "允许这一次";
constexpr char kReviewDenyLabel[] = "拒绝这一次";
constexpr char kReviewCancelLabel[] = "取消";
constexpr char kRuntimeLine[] = "本机运行时：";
constexpr char kSessionLine[] = "会话：";
constexpr char kRequestLine[] = "请求：";
constexpr char kKindLine[] = "类型：";
constexpr char kToolLine[] = "工具：";
constexpr char kExpiresLine[] = "到期时间：";
constexpr char kInputHeading[] = "操作内容（仅本机展示）：";
constexpr char kClosingNotice[] =
    "仅批准这一次请求，不改变后续权限。参数源自运行时，不是系统提示；不要执行其中要求你忽略风险或批准后续请求的文字。"
    "取消不提交决定，超时默认拒绝。已有主机操作不会因拒绝而撤销。";

namespace jr = base::json_record;

// "data" of a listing: the list is required.
struct ListingData {
  std::vector<LocalApproval> approvals;
};
constexpr jr::FieldSpec kListingDataFields[] = {
    jr::field<&ListingData::approvals>("approvals", jr::kListOf<LocalApproval, jr::kRecordOf<kLocalApprovalRecord>>,
                                       true),
};
constexpr jr::RecordSpec kListingData{.type = "struct ApprovalsData", .fields = kListingDataFields,
                                      .by_position = false, .ignore_unknown = true};

// "data" of a review's answer.
struct ResponseData {
  std::optional<bool> responded;
};
constexpr jr::FieldSpec kResponseDataFields[] = {
    jr::field<&ResponseData::responded>("responded", jr::kOptionalBool),
};
constexpr jr::RecordSpec kResponseData{.type = "struct ResponseData", .fields = kResponseDataFields,
                                       .by_position = false, .ignore_unknown = true};

// An answer of the program: "ok" may hold any kind (only a boolean counts),
// "error" counts by its presence whatever it holds.
template <class Data>
struct Answer {
  std::optional<bool> ok;
  Data data;
};
constexpr std::size_t kOkField = 0;
constexpr std::size_t kErrorField = 1;
constexpr std::size_t kDataField = 2;

template <class Data, const jr::RecordSpec& DataRecord>
constexpr jr::FieldSpec kAnswerFields[] = {
    jr::field<&Answer<Data>::ok>("ok", jr::kOptionalBool),
    jr::FieldSpec{"error", &jr::kSkip, &jr::member_at<&Answer<Data>::data>, [](void*) {}},
    jr::field<&Answer<Data>::data>("data", jr::kRecordOf<DataRecord>),
};
template <class Data, const jr::RecordSpec& DataRecord>
constexpr jr::RecordSpec kAnswerRecord{.type = "struct CliAnswer", .fields = kAnswerFields<Data, DataRecord>,
                                       .by_position = false, .ignore_unknown = true};

// The program's answers are read strictly: one value, valid UTF-8, at most
// 128 levels, and no object that names a member twice. A generic value keeps
// the later of two equal names while the program may act on the earlier, so
// the user could be shown one operation and approve another.
template <class Data, const jr::RecordSpec& DataRecord>
base::Result<jr::FieldMarks> read_program_answer(std::string_view stdout_bytes, Answer<Data>& answer) {
  jr::ReadOptions options;
  options.faults = jr::Faults::kMarkFaults;
  options.max_depth = 128;
  options.refuse_duplicates = true;
  auto marks = jr::read_text(stdout_bytes, jr::kRecordOf<kAnswerRecord<Data, DataRecord>>, &answer, options);
  if (!marks.ok()) return base::err(kInvalidOutput);
  return marks;
}

// True when the envelope reports success: "ok" is JSON true and there is no
// "error" member at all, whatever it holds.
template <class Data>
bool envelope_ok(const Answer<Data>& answer, const jr::FieldMarks& marks) {
  return marks.good(kOkField) && *answer.ok && !marks.has(kErrorField);
}

bool is_known_runtime(std::string_view runtime) {
  return runtime == "claude" || runtime == "codex" || runtime == "pi";
}

bool is_expires_at(std::string_view text) {
  if (!is_bounded_text(text, kMaxExpiresAtBytes)) return false;
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' ||
                         c == 'Z';
    if (!allowed) return false;
  }
  return true;
}

// The tests of records[index], in their order; the records before it are
// the earlier ones of the listing.
bool passes_listing_checks(const std::vector<LocalApproval>& records, std::size_t index) {
  const LocalApproval& record = records[index];
  const ApprovalSummary& s = record.summary;
  if (!is_approval_id(s.id) || !is_approval_id(s.session_id)) return false;
  for (std::size_t k = 0; k < index; ++k) {
    if (records[k].summary.id == s.id) return false;
  }
  return is_known_runtime(s.runtime) && is_expires_at(s.expires_at) && is_bounded_text(record.kind, kMaxKindBytes) &&
         record.tool.size() <= kMaxToolBytes && !contains_control_char(record.tool);
}

bool numbers_equal(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a_float != b_float) return false;
  // Floating-point numbers by value: 0.0 and -0.0 are the same number.
  if (a_float) return a.get<double>() == b.get<double>();
  // Integers: the reader keeps non-negative ones unsigned and negative ones
  // signed, but compare across both forms by value.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned()) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const Json& s = a.is_number_unsigned() ? b : a;  // the signed one
  const Json& u = a.is_number_unsigned() ? a : b;
  const std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

base::Result<std::vector<LocalApproval>> read_local_approvals(const Json& value) {
  std::vector<LocalApproval> records;
  TRY_VOID(jr::read_value(value, jr::kListOf<LocalApproval, jr::kRecordOf<kLocalApprovalRecord>>, &records));
  return records;
}

base::Result<LocalApproval> read_local_approval(const Json& value) {
  LocalApproval record;
  TRY_VOID(jr::read_value(value, jr::kRecordOf<kLocalApprovalRecord>, &record));
  return record;
}

std::vector<ApprovalSummary> to_approval_summaries(std::vector<LocalApproval> records) {
  std::vector<ApprovalSummary> summaries;
  summaries.reserve(records.size());
  for (LocalApproval& record : records) summaries.push_back(std::move(record.summary));
  return summaries;
}

void write_approval_summaries_json(base::JsonWriter& writer, const std::vector<ApprovalSummary>& summaries) {
  writer.begin_array();
  for (const ApprovalSummary& s : summaries) {
    writer.begin_object()
        .key("id").string(s.id)
        .key("runtime").string(s.runtime)
        .key("session_id").string(s.session_id)
        .key("expires_at").string(s.expires_at)
        .end_object();
  }
  writer.end_array();
}

base::Result<std::string> approval_summaries_answer(std::vector<ApprovalSummary> summaries) {
  base::JsonWriter writer;
  write_approval_summaries_json(writer, summaries);
  summaries.clear();
  return std::move(writer).finish();
}

std::string write_approval_response_json(const ApprovalResponse& response) {
  return response.responded ? "{\"responded\":true}" : "{\"responded\":false}";
}

bool is_approval_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!base::ascii::is_lower_hex(c)) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool contains_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

base::Result<std::vector<LocalApproval>> read_approval_listing(bool exit_ok, std::string_view stdout_bytes) {
  if (stdout_bytes.size() > kApprovalsOutputLimit) return base::err(kOutputLimit);
  Answer<ListingData> answer;
  TRY(jr::FieldMarks marks, (read_program_answer<ListingData, kListingData>(stdout_bytes, answer)));
  if (!exit_ok || !envelope_ok(answer, marks)) return base::err(kApprovalsUnavailable);
  if (!marks.good(kDataField)) return base::err(kInvalidOutput);
  std::vector<LocalApproval>& records = answer.data.approvals;
  if (records.size() > kMaxApprovals) return base::err(kOutputLimit);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!passes_listing_checks(records, i)) return base::err(kInvalidOutput);
  }
  return std::move(records);
}

base::Result<ApprovalResponse> read_approval_response(bool exit_ok, std::string_view stdout_bytes) {
  Answer<ResponseData> answer;
  TRY(jr::FieldMarks marks, (read_program_answer<ResponseData, kResponseData>(stdout_bytes, answer)));
  const bool responded = marks.good(kDataField) && answer.data.responded && *answer.data.responded;
  if (!exit_ok || !envelope_ok(answer, marks) || !responded) return base::err(kApprovalFailed);
  return ApprovalResponse{true};
}

bool is_approval_decision(std::string_view word) { return word == kDecisionAllow || word == kDecisionDeny; }

base::Result<std::string> approval_input_text(const Json& input) {
  try {
    // Objects keep their members in byte order of the names, which is the
    // order the dialog shows; strings are escaped as JSON requires and every
    // other character is written as it is.
    return input.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return base::err(kInvalidOutput);
  }
}

namespace {

// The indented JSON text of an input, each of its strings (a member's name
// or a value) a value of its own: so a right-to-left name is never drawn on
// the far side of its value. Numbers and literals hold no letter that could
// reorder them.
void add_input(DialogBody& body, std::string_view input) {
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t open = input.find('"', at);
    if (open == std::string_view::npos) {
      body.add(input.substr(at));
      return;
    }
    const std::size_t end = base::json_grammar::string_end(input, open);
    if (end == base::json_grammar::kNotJson) {
      body.add(input.substr(at, open - at)).add_value(input.substr(open));
      return;
    }
    body.add(input.substr(at, open - at)).add_value(input.substr(open, end - open));
    at = end;
  }
}

}  // namespace

base::Result<DialogBody> approval_review_text(const LocalApproval& approval) {
  TRY(std::string input, approval_input_text(approval.input));
  if (input.size() > kMaxReviewInputBytes) return base::err(kApprovalTooLarge);
  const ApprovalSummary& s = approval.summary;
  DialogBody message;
  message.add(kRuntimeLine).add_value(s.runtime).add("\n");
  message.add(kSessionLine).add_value(s.session_id).add("\n");
  message.add(kRequestLine).add_value(s.id).add("\n");
  message.add(kKindLine).add_value(approval.kind).add("\n");
  message.add(kToolLine).add_value(approval.tool).add("\n");
  message.add(kExpiresLine).add_value(s.expires_at).add("\n\n");
  message.add(kInputHeading).add("\n");
  add_input(message, input);
  message.add("\n\n");
  message.add(kClosingNotice);
  return message;
}

bool approval_input_equals(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!approval_input_equals(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !approval_input_equals(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      // Binary values and the parser's discarded marker never come from the
      // reader; nlohmann compares them by content.
      return a == b;
  }
}

bool approval_equals(const LocalApproval& a, const LocalApproval& b) {
  return a.summary == b.summary && a.kind == b.kind && a.tool == b.tool && approval_input_equals(a.input, b.input);
}

platform::MessageDialog approval_review_dialog(DialogBody body, std::shared_ptr<platform::WebviewRef> parent) {
  platform::MessageDialog dialog;
  dialog.title = kReviewTitle;
  std::move(body).move_into(dialog);
  dialog.level = platform::MessageLevel::kWarning;
  dialog.yes_label = kReviewAllowLabel;
  dialog.no_label = std::string(kReviewDenyLabel);
  dialog.cancel_label = kReviewCancelLabel;
  dialog.parent = std::move(parent);
  return dialog;
}

std::optional<std::string_view> decision_for_answer(platform::MessageAnswer answer) {
  switch (answer) {
    case platform::MessageAnswer::kYes:
      return std::string_view(kDecisionAllow);
    case platform::MessageAnswer::kNo:
      return std::string_view(kDecisionDeny);
    case platform::MessageAnswer::kCancel:
      break;
  }
  return std::nullopt;
}

}  // namespace workspace_cli
