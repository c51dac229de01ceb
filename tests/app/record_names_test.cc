// How the readers of every JSON record the client reads name it in their
// messages: its type as a whole, and its length when an array of its fields
// by position ends early. Only Turn's and the draft's reach a page (inside
// the argument text); the others are replaced by a code, but carry their
// names all the same.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "local_sandbox/reply.h"
#include "local_sandbox/turn.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/import/configure_draft.h"
#include "workspace_cli/import/native_import.h"
#include "workspace_cli/status.h"
#include "workspace_cli/status_answer.h"

namespace {

namespace jr = base::json_record;

// The error of reading `text` as the record of `Spec` (into a T).
template <class T, const jr::RecordSpec& Spec>
std::string record_error(std::string_view text) {
  T target;
  auto read = jr::read_text(text, jr::kRecordOf<Spec>, &target);
  return read.ok() ? "read" : read.error();
}

std::string reply_error(std::string_view text) {
  auto read = local_sandbox::parse_reply(text);
  return read.ok() ? "read" : read.error();
}

TEST(RecordNames, EveryRecordNamesItselfInTheReadersMessages) {
  struct Record {
    const char* type;
    const char* length;  // "" when the record has none
    const jr::RecordSpec* spec;  // nullptr: a reader of its own
    bool by_position;  // an array is read by position
    std::function<std::string(std::string_view)> read;
  };
  using namespace workspace_cli;
  const Record kRecords[] = {
      {"struct Turn", "struct Turn with 8 elements", &local_sandbox::kTurnRecord, true,
       record_error<local_sandbox::Turn, local_sandbox::kTurnRecord>},
      {"struct RuntimeAuthSummary", "struct RuntimeAuthSummary with 3 elements", &status_answer::kRuntimeAuthRecord,
       false, record_error<RuntimeAuthSummary, status_answer::kRuntimeAuthRecord>},
      {"struct EndpointDraft", "struct EndpointDraft with 3 elements", &kEndpointDraftRecord, true,
       record_error<EndpointDraft, kEndpointDraftRecord>},
      {"struct ConfigureDraft", "struct ConfigureDraft with 2 elements", &kConfigureDraftRecord, true,
       record_error<ConfigureDraft, kConfigureDraftRecord>},
      {"struct NativeImport", "", &kNativeImportRecord, true, record_error<NativeImport, kNativeImportRecord>},
      {"struct PublicConfig", "struct PublicConfig with 6 elements", &status_answer::kDataRecord, false,
       record_error<status_answer::Data, status_answer::kDataRecord>},
      {"struct ImportedEndpoint", "struct ImportedEndpoint with 5 elements", &kImportedEndpointRecord, true,
       record_error<ImportedEndpoint, kImportedEndpointRecord>},
      {"struct ImportedMcp", "struct ImportedMcp with 3 elements", &kImportedMcpRecord, true,
       record_error<ImportedMcp, kImportedMcpRecord>},
      {"struct ImportedAuth", "struct ImportedAuth with 3 elements", &kImportedAuthRecord, true,
       record_error<ImportedAuth, kImportedAuthRecord>},
      {"struct LocalApproval", "", &kLocalApprovalRecord, false, record_error<LocalApproval, kLocalApprovalRecord>},
      {"struct Reply", "struct Reply with 3 elements", nullptr, true, reply_error},
  };
  for (const Record& r : kRecords) {
    SCOPED_TRACE(r.type);
    const std::string type = r.type;
    EXPECT_EQ(r.read("null"), "invalid type: null, expected " + type);
    EXPECT_EQ(r.read("\"x\""), "invalid type: string \"x\", expected " + type);
    EXPECT_EQ(r.read("1.5"), "invalid type: floating point `1.5`, expected " + type);
    if (r.spec != nullptr) {
      EXPECT_EQ(r.spec->type, r.type);
      if (*r.length != '\0') {
        EXPECT_EQ(jr::length_text(*r.spec), r.length);
      }
      EXPECT_EQ(r.spec->by_position, r.by_position);
    }
    if (!r.by_position) {
      EXPECT_EQ(r.read("[]"), "invalid type: sequence, expected " + type);
    } else if (*r.length != '\0') {
      EXPECT_EQ(r.read("[]"), "invalid length 0, expected " + std::string(r.length));
    }
  }
}

}  // namespace
