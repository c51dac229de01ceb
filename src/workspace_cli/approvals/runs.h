#pragma once
// The runs of the workspace CLI program behind the approval commands: the
// listing ("approvals"), the decision ("approval <id> allow|deny"), and the
// review of one request in a warning dialog between two listings.
//
// Every function here blocks (program runs, the dialog) and runs on a
// blocking-pool thread, never on the main thread. None holds a lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dialogs.h"
#include "platform/webview_ref.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

// Runs "approvals" without input and checks its answer with
// read_approval_listing. "workspace_cli_unavailable" without a program,
// "workspace_cli_config_unavailable" without a configuration folder (the
// guard is then released at once); a failed run answers the run's own code.
// The guard share goes to the run, which releases it when the program and
// its pipe threads have ended.
base::Result<std::vector<LocalApproval>> list_local_approvals(const WorkspaceCli& cli,
                                                              std::shared_ptr<BusyGuard> guard,
                                                              const RunTiming& timing = {});

// The blocking work of workspace_cli_approvals: the listing, reduced to its
// summaries. Releases the copy in both outcomes.
base::Result<std::vector<ApprovalSummary>> list_approval_summaries(WorkspaceCli cli,
                                                                   std::shared_ptr<BusyGuard> guard,
                                                                   const RunTiming& timing = {});

// Runs "approval <id> <decision>" without input and checks its answer with
// read_approval_response. The id and the word are checked first
// ("workspace_cli_invalid_approval"), before the program and the folder;
// on those early failures the guard is released at once.
base::Result<ApprovalResponse> respond_to_approval(const WorkspaceCli& cli, std::string_view id,
                                                   std::string_view decision, std::shared_ptr<BusyGuard> guard,
                                                   const RunTiming& timing = {});

// The blocking work of workspace_cli_review_approval. In order: the listing;
// the first record with `id` ("workspace_cli_approval_not_pending"); the
// caller's origin; the review text; the warning dialog over `window`, waited
// for without limit; the origin again (a failure wins over any answer); the
// decision ("workspace_cli_cancelled" unless a decision button was pressed);
// a second listing; the record with `id` again (not pending); the two records
// compared with approval_equals ("workspace_cli_approval_changed"); then the
// decision through respond_to_approval, whose answer is the result. No
// decision is sent when an earlier step fails. The guard stays held across
// all of it, each run getting a further share.
base::Result<ApprovalResponse> workspace_cli_review_approval_blocking(std::shared_ptr<platform::WebviewRef> window,
                                                                      WorkspaceCli cli, std::string id,
                                                                      std::shared_ptr<BusyGuard> guard,
                                                                      platform::DialogService& dialogs,
                                                                      const RunTiming& timing = {});

}  // namespace workspace_cli
