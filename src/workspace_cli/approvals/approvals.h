#pragma once
// Host-operation approvals: the pending requests the workspace CLI program
// keeps for the local user, read strictly from its "approvals" answer, the
// reduced view the page gets, the review dialog's text, and the decision
// sent back with "approval". Everything here is pure and may run on any
// thread; the runs of the program are in runs.h.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "platform/dialogs.h"
#include "workspace_cli/dialog_text.h"

namespace workspace_cli {

inline constexpr char kInvalidApproval[] = "workspace_cli_invalid_approval";
inline constexpr char kApprovalsUnavailable[] = "workspace_cli_approvals_unavailable";
inline constexpr char kApprovalFailed[] = "workspace_cli_approval_failed";
inline constexpr char kApprovalTooLarge[] = "workspace_cli_approval_too_large";
inline constexpr char kApprovalNotPending[] = "workspace_cli_approval_not_pending";
inline constexpr char kApprovalChanged[] = "workspace_cli_approval_changed";

// Limits of one "approvals" answer and of the review dialog.
inline constexpr std::size_t kApprovalsOutputLimit = 65536;  // bytes of standard output
inline constexpr std::size_t kMaxApprovals = 32;             // records in one listing
inline constexpr std::size_t kMaxExpiresAtBytes = 40;
inline constexpr std::size_t kMaxKindBytes = 128;
inline constexpr std::size_t kMaxToolBytes = 256;
inline constexpr std::size_t kMaxReviewInputBytes = 16384;  // the indented input, before escaping

// The page's view of one pending request. The reader takes any JSON string;
// the listing's checks then hold: `id` and `session_id` are lower-case
// version-4 UUIDs, `runtime` is "claude", "codex" or "pi", `expires_at` is at
// most 40 bytes of digits and "+-.:TZ".
struct ApprovalSummary {
  std::string id;
  std::string runtime;
  std::string session_id;
  std::string expires_at;

  bool operator==(const ApprovalSummary&) const = default;
};

// One pending request as the program lists it: the summary's four members
// stand directly in the JSON object beside "kind", "tool" and "input".
struct LocalApproval {
  ApprovalSummary summary;
  std::string kind;      // the kind of host operation; at most 128 bytes once listed
  std::string tool;      // the tool it runs through; empty when the program names none
  nlohmann::json input;  // its parameters as the runtime sent them; any value, null included
};

// The summary's members stand beside the others; "tool" may be absent (but
// not null), every other member is required; other names are ignored.
inline constexpr base::json_record::FieldSpec kLocalApprovalFields[] = {
    base::json_record::field<&LocalApproval::kind>("kind", base::json_record::kText, true),
    base::json_record::field<&LocalApproval::tool>("tool", base::json_record::kText),
    base::json_record::nested_field<&LocalApproval::summary, &ApprovalSummary::id>("id", base::json_record::kText,
                                                                                   true),
    base::json_record::nested_field<&LocalApproval::summary, &ApprovalSummary::runtime>(
        "runtime", base::json_record::kText, true),
    base::json_record::nested_field<&LocalApproval::summary, &ApprovalSummary::session_id>(
        "session_id", base::json_record::kText, true),
    base::json_record::nested_field<&LocalApproval::summary, &ApprovalSummary::expires_at>(
        "expires_at", base::json_record::kText, true),
    base::json_record::field<&LocalApproval::input>("input", base::json_record::kAny, true),
};
inline constexpr base::json_record::RecordSpec kLocalApprovalRecord{.type = "struct LocalApproval",
                                                                    .fields = kLocalApprovalFields,
                                                                    .by_position = false, .ignore_unknown = true};

// The answer of a review: true when the program accepted the decision.
struct ApprovalResponse {
  bool responded = false;
};

// A JSON array of approval objects, read in order with read_local_approval.
// Any other value, or the first element that fails, is an error (the
// reader's message); its text is for tests only, callers answer
// "workspace_cli_invalid_output".
base::Result<std::vector<LocalApproval>> read_local_approvals(const nlohmann::json& value);

// One approval object. Names are compared exactly; "kind", "id", "runtime",
// "session_id", "expires_at" and "input" are required, "tool" is optional
// (absent: empty). The six texts must hold JSON strings (null fails); "input"
// is kept as it is. Other members are dropped.
base::Result<LocalApproval> read_local_approval(const nlohmann::json& value);

// The summaries of `records`, in order; consumes the list.
std::vector<ApprovalSummary> to_approval_summaries(std::vector<LocalApproval> records);

// [{"id":…,"runtime":…,"session_id":…,"expires_at":…},…] without white space;
// [] for an empty list.
void write_approval_summaries_json(base::JsonWriter& writer, const std::vector<ApprovalSummary>& summaries);

// The JSON text that answers workspace_cli_approvals, or the writer's error
// (a text that is not valid UTF-8); consumes the list.
base::Result<std::string> approval_summaries_answer(std::vector<ApprovalSummary> summaries);

// {"responded":true} or {"responded":false}.
std::string write_approval_response_json(const ApprovalResponse& response);

// The lower-case text form of a version-4 UUID with the RFC 4122 variant:
// 36 bytes, "-" at 8, 13, 18 and 23, "4" at 14, one of "89ab" at 19, and
// 0-9 or a-f everywhere else.
bool is_approval_id(std::string_view text);

// True when the UTF-8 text holds a character below U+0020 or in
// U+007F..U+009F.
bool contains_control_char(std::string_view text);

// Checks one finished "approvals" run, given whether the program exited with
// 0 and what it wrote to standard output:
//   over 65,536 bytes                       "workspace_cli_output_limit"
//   no JSON text, or a repeated member name "workspace_cli_invalid_output"
//     in any object (tested before the exit status)
//   exit not 0, "ok" not true, or any       "workspace_cli_approvals_unavailable"
//     "error" member (null included)
//   /data/approvals unreadable or absent    "workspace_cli_invalid_output"
//   more than 32 records                    "workspace_cli_output_limit"
//   a record failing a check (ids, a        "workspace_cli_invalid_output"
//     repeated id, runtime, expires_at,
//     kind, tool)
// Otherwise the records in the program's order; an empty list is valid.
base::Result<std::vector<LocalApproval>> read_approval_listing(bool exit_ok, std::string_view stdout_bytes);

// Checks one finished "approval" run: no JSON text (or a repeated member
// name) is "workspace_cli_invalid_output"; unless the exit status is 0, "ok"
// is true, there is no "error" member and /data/responded is true, the
// answer is "workspace_cli_approval_failed".
base::Result<ApprovalResponse> read_approval_response(bool exit_ok, std::string_view stdout_bytes);

// The decision words the program takes.
inline constexpr char kDecisionAllow[] = "allow";
inline constexpr char kDecisionDeny[] = "deny";

// True for exactly "allow" and "deny".
bool is_approval_decision(std::string_view word);

// The review dialog's message for one listed record: the six fields, the
// input as indented JSON (two spaces, members in byte order of their names)
// and the closing notice, eleven lines joined by line feeds; each field and
// each string of the input a value (escaped, and isolated in the view).
// "workspace_cli_invalid_output" when the input cannot be written as JSON,
// "workspace_cli_approval_too_large" when its indented text is over 16,384
// bytes.
base::Result<DialogBody> approval_review_text(const LocalApproval& approval);

// The indented JSON text of an approval's input as the review shows it
// (before escaping), or "workspace_cli_invalid_output".
base::Result<std::string> approval_input_text(const nlohmann::json& input);

// True when the six texts are equal byte for byte and the inputs are equal
// JSON values: same kind; numbers equal only when both are integers of the
// same value or both floating point of the same value (1 differs from 1.0,
// 1.0 equals 1e0, 0.0 equals -0.0); arrays element by element in order;
// objects by member name, whatever the order of the members.
bool approval_equals(const LocalApproval& a, const LocalApproval& b);
bool approval_input_equals(const nlohmann::json& a, const nlohmann::json& b);

// The review dialog with its fixed title and buttons around `body`.
platform::MessageDialog approval_review_dialog(DialogBody body,
                                               std::shared_ptr<platform::WebviewRef> parent);

// The decision for the dialog's answer: "allow" for the yes button, "deny"
// for the no button, nothing for cancel (the dialog closed in any way).
std::optional<std::string_view> decision_for_answer(platform::MessageAnswer answer);

}  // namespace workspace_cli
