/*
 * Runs the program to list approvals and to answer one, and holds the review that ties the two
 * together. A review lists the requests, shows the chosen one, lists again, and sends the decision
 * only if the record is still there and unchanged. A step that fails ends the call with its error,
 * so no decision follows it. All runs of one review share the same busy guard.
 */
#include "workspace_cli/approvals/runs.h"

#include <initializer_list>
#include <optional>
#include <utility>

#include "workspace_cli/origin.h"
#include "workspace_cli/status.h"

namespace workspace_cli {
namespace {

constexpr char kCancelledCode[] = "workspace_cli_cancelled";

// The base command with `args` appended, or the code of a missing program
// or folder.
base::Result<CliCommand> approval_command(const WorkspaceCli& cli, std::initializer_list<std::string_view> args) {
  // Must come first: the next line dereferences both the executable and the folder.
  TRY_VOID(require_program(cli));
  CliCommand command = workspace_cli_command(*cli.executable, *cli.config_dir);
  for (const std::string_view arg : args) command.args.emplace_back(arg);
  return command;
}

// The first record whose id is `id`, byte for byte.
std::optional<LocalApproval> take_pending(std::vector<LocalApproval> records, std::string_view id) {
  for (LocalApproval& record : records) {
    // At most one record can match, because read_approval_listing refuses a repeated id. The list
    // is this function's own, so the record can be moved out.
    if (record.summary.id == id) return std::move(record);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<LocalApproval>> list_local_approvals(const WorkspaceCli& cli,
                                                              std::shared_ptr<BusyGuard> guard,
                                                              const RunTiming& timing) {
  TRY(CliCommand command, approval_command(cli, {"approvals"}));
  TRY(CliRunOutput output, run_workspace_cli(command, std::move(guard), std::nullopt, timing));
  // The exit status is judged together with the output: a failed exit with unreadable output gives
  // the invalid-output code, with a readable answer the unavailable code.
  return read_approval_listing(output.exit_ok, output.stdout_bytes);
}

base::Result<std::vector<ApprovalSummary>> list_approval_summaries(WorkspaceCli cli,
                                                                   std::shared_ptr<BusyGuard> guard,
                                                                   const RunTiming& timing) {
  TRY(auto records, list_local_approvals(cli, std::move(guard), timing));
  // Drops each record's kind, tool and input, which the page does not get.
  return to_approval_summaries(std::move(records));
}

base::Result<ApprovalResponse> respond_to_approval(const WorkspaceCli& cli, std::string_view id,
                                                   std::string_view decision, std::shared_ptr<BusyGuard> guard,
                                                   const RunTiming& timing) {
  // Tested before the command line is built, so only a lower-case version-4 UUID and "allow" or
  // "deny" become arguments; "Allow" is refused.
  if (!is_approval_id(id) || !is_approval_decision(decision)) return base::err(kInvalidApproval);
  TRY(CliCommand command, approval_command(cli, {"approval", id, decision}));
  TRY(CliRunOutput output, run_workspace_cli(command, std::move(guard), std::nullopt, timing));
  return read_approval_response(output.exit_ok, output.stdout_bytes);
}

base::Result<ApprovalResponse> workspace_cli_review_approval_blocking(std::shared_ptr<platform::WebviewRef> window,
                                                                      WorkspaceCli cli, std::string id,
                                                                      std::shared_ptr<BusyGuard> guard,
                                                                      platform::DialogService& dialogs,
                                                                      const RunTiming& timing) {
  // The guard is copied here and for the second listing, so this function still holds it while the
  // dialog is open.
  TRY(auto first, list_local_approvals(cli, guard, timing));
  std::optional<LocalApproval> shown = take_pending(std::move(first), id);
  if (!shown) return base::err(kApprovalNotPending);
  TRY_VOID(check_caller_origin(*window));
  // An input over the limit ends the review here, so the user is never asked to decide on a
  // shortened text.
  TRY(DialogBody body, approval_review_text(*shown));

  // Nothing is locked while the dialog waits for the user; this thread and
  // the busy flag are all the review holds.
  const platform::MessageAnswer answer = dialogs.message(approval_review_dialog(std::move(body), window));

  // Tested before the answer is looked at, so a failed check wins even over a cancel.
  TRY_VOID(check_caller_origin(*window));
  const std::optional<std::string_view> decision = decision_for_answer(answer);
  if (!decision) return base::err(kCancelledCode);

  // The dialog may have been open for long, so the first listing can be out of date by now.
  TRY(auto second, list_local_approvals(cli, guard, timing));
  const std::optional<LocalApproval> listed = take_pending(std::move(second), id);
  if (!listed) return base::err(kApprovalNotPending);
  // Compares whole records, not just ids: an input shown as {"n":1} and now listed as {"n":1.0}
  // counts as changed.
  if (!approval_equals(*shown, *listed)) return base::err(kApprovalChanged);
  return respond_to_approval(cli, id, *decision, std::move(guard), timing);
}

}  // namespace workspace_cli
