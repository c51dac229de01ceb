// Every exported error code against its text as the page sees it. The other
// tests compare codes through these constants, so only this table notices a
// code whose text changed.

#include <gtest/gtest.h>

#include <string_view>

#include "kv_store/kv_store.h"
#include "local_sandbox/checks.h"
#include "local_sandbox/commands.h"
#include "local_sandbox/delivery.h"
#include "local_sandbox/docker.h"
#include "local_sandbox/readiness.h"
#include "local_sandbox/reply.h"
#include "local_sandbox/steps.h"
#include "local_sandbox/turn.h"
#include "platform/crypto.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/import/configure_draft.h"
#include "workspace_cli/import/convert.h"
#include "workspace_cli/import/file.h"
#include "workspace_cli/import/import.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/origin.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace {

// Pairs an error constant with the literal spelling it must have, so a changed text fails even
// though code using the constant still compiles. The rows are plain data built once at namespace
// scope, and a single test walks them in order and compares the two halves. Both fields are views
// that own nothing, so what they point at has to live as long as the table; string literals do.
struct Code {
  // The value under test, taken from the constant the subsystem's header exports. It comes first
  // in each row; as both fields have the same type, swapped halves would still compile and compare
  // equal, but a failure would then show the two under the wrong names.
  std::string_view constant;
  // The expected spelling, written out by hand. Building it from the constant would make the
  // comparison hold for whatever text the constant had.
  std::string_view text;
};

// Grouped by subsystem: the store, the workspace, then the sandbox with the client's internal
// codes. A text can't be worked out from its constant's name: kIsolationFailed reads
// "workspace_cli_process_isolation_failed" and kClockError just "clock". Texts need not be unique
// either: kInputLimit and kImportInputLimit are separate constants that both read
// "workspace_cli_input_limit", and the output failure and output limit codes are doubled in the
// same way, so each constant keeps its own row. A new code is covered only once it has a row here;
// the array takes its size from its rows, so no count needs changing.
const Code kCodes[] = {
    {kv_store::kStoreInvalidKey, "store_invalid_key"},
    {kv_store::kStoreValueTooLarge, "store_value_too_large"},
    {kv_store::kStoreUnavailable, "store_unavailable"},
    {kv_store::kStoreFailed, "store_failed"},

    {workspace_cli::kStateUnavailable, "workspace_cli_state_unavailable"},
    {workspace_cli::kBusy, "workspace_cli_busy"},
    {workspace_cli::kStopFailed, "workspace_cli_stop_failed"},
    {workspace_cli::kOriginDenied, "workspace_cli_origin_denied"},
    {workspace_cli::kCancelled, "workspace_cli_cancelled"},
    {workspace_cli::kConsentTooLarge, "workspace_cli_consent_too_large"},
    {workspace_cli::kInputLimit, "workspace_cli_input_limit"},
    {workspace_cli::kSpawnFailed, "workspace_cli_spawn_failed"},
    {workspace_cli::kOutputFailed, "workspace_cli_output_failed"},
    {workspace_cli::kOutputLimit, "workspace_cli_output_limit"},
    {workspace_cli::kInputFailed, "workspace_cli_input_failed"},
    {workspace_cli::kWaitFailed, "workspace_cli_wait_failed"},
    {workspace_cli::kTimeout, "workspace_cli_timeout"},
    {workspace_cli::kInvalidOutput, "workspace_cli_invalid_output"},
    {workspace_cli::kNotInitialized, "workspace_cli_not_initialized"},
    {workspace_cli::kConfigUnavailable, "workspace_cli_config_unavailable"},
    {workspace_cli::kUnavailable, "workspace_cli_unavailable"},
    {workspace_cli::kStatusFailed, "workspace_cli_status_failed"},
    {workspace_cli::kInvalidName, "workspace_cli_invalid_name"},
    {workspace_cli::kInvalidRoot, "workspace_cli_invalid_root"},
    {workspace_cli::kRootChanged, "workspace_cli_root_changed"},
    {workspace_cli::kInvalidLink, "workspace_cli_invalid_link"},
    {workspace_cli::kInvalidCapabilities, "workspace_cli_invalid_capabilities"},
    {workspace_cli::kHostExecutionUnavailable, "workspace_cli_windows_host_execution_unavailable"},
    {workspace_cli::kConnectorRunning, "workspace_cli_connector_running"},
    {workspace_cli::kInitFailed, "workspace_cli_init_failed"},
    {workspace_cli::kConfigureFailed, "workspace_cli_configure_failed"},
    {workspace_cli::kLinkFailed, "workspace_cli_link_failed"},
    {workspace_cli::kUnlinkFailed, "workspace_cli_unlink_failed"},
    {workspace_cli::kAllowFailed, "workspace_cli_allow_failed"},
    {workspace_cli::kNotLinked, "workspace_cli_not_linked"},
    {workspace_cli::kIsolationFailed, "workspace_cli_process_isolation_failed"},
    {workspace_cli::kConnectorExited, "workspace_cli_connector_exited"},
    {workspace_cli::kConnectionTimeout, "workspace_cli_connection_timeout"},
    {workspace_cli::kConnectionFailed, "workspace_cli_connection_failed"},
    {workspace_cli::kInvalidApproval, "workspace_cli_invalid_approval"},
    {workspace_cli::kApprovalsUnavailable, "workspace_cli_approvals_unavailable"},
    {workspace_cli::kApprovalFailed, "workspace_cli_approval_failed"},
    {workspace_cli::kApprovalTooLarge, "workspace_cli_approval_too_large"},
    {workspace_cli::kApprovalNotPending, "workspace_cli_approval_not_pending"},
    {workspace_cli::kApprovalChanged, "workspace_cli_approval_changed"},
    {workspace_cli::kInvalidConfig, "workspace_cli_invalid_config"},
    {workspace_cli::kInvalidImport, "workspace_cli_invalid_import"},
    {workspace_cli::kAuthImportUnsupported, "workspace_cli_auth_import_unsupported"},
    {workspace_cli::kImportFailed, "workspace_cli_import_failed"},
    {workspace_cli::kImportInputLimit, "workspace_cli_input_limit"},
    {workspace_cli::kImportOutputFailed, "workspace_cli_output_failed"},
    {workspace_cli::kImportOutputLimit, "workspace_cli_output_limit"},

    {local_sandbox::kDockerUnavailable, "docker_unavailable"},
    {local_sandbox::kSandboxNotStarted, "sandbox_not_started"},
    {local_sandbox::kInvalidTurn, "invalid_turn"},
    {local_sandbox::kInvalidReply, "invalid_reply"},
    {local_sandbox::kInvalidConfiguration, "invalid_configuration"},
    {local_sandbox::kClockError, "clock"},
    {local_sandbox::kStateUnavailable, "state_unavailable"},
    {local_sandbox::kStartFailed, "start_failed"},
    {local_sandbox::kGatewayNotReady, "gateway_not_ready"},
    // Our own codes, which stay inside the client: a Docker run killed at
    // its time limit, and no random bytes to be had.
    {local_sandbox::kDockerTimedOut, "docker_timed_out"},
    {platform::crypto::kRandomUnavailable, "random_unavailable"},
};

// One test covers the whole table, since the rows are independent and their order has no effect on
// the result.
TEST(ErrorCodes, EachConstantIsItsText) {
  // Comparing string views compares length and characters, not addresses, so case and underscores
  // count. EXPECT rather than ASSERT lets the loop go on after a mismatch, and one run reports
  // every changed code. If kBusy became "workspace_cli_in_use", its row would fail and print that
  // beside "workspace_cli_busy", which identifies the row without a trace.
  for (const auto& code : kCodes) EXPECT_EQ(code.constant, code.text);
}

}  // namespace
