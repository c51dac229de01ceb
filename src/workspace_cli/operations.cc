/*
 * Turns workspace requests into runs of the CLI program and reads each answer as a status. A
 * change passes the connector check, is built into arguments plus optional standard input, runs,
 * and has its answer read with the failure code chosen at build time. Initialising takes its own
 * path, which checks the folder again before the run and compares the answer with the request
 * afterwards. The busy guard is moved into the run, and the first failing step ends the operation
 * with its error.
 */
#include "workspace_cli/operations.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "config/origin.h"
#include "platform/paths.h"
#include "workspace_cli/predicates.h"

namespace workspace_cli {
namespace {

constexpr char kApiSuffix[] = "/api";

// The range leaves out space, control bytes and everything beyond ASCII, so a token with a
// trailing line feed is refused, not trimmed.
bool is_valid_token(std::string_view token) {
  if (token.size() < kTokenMinBytes || token.size() > kTokenMaxBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

// The same folder as when it was checked: the canonical path equal component
// by component, and the same device and inode.
base::Result<void> same_root(const InitRequest& request) {
  // Resolves the path anew, so a link put in place since the folder was chosen shows up as a
  // different canonical path.
  auto now = check_workspace_root_identity(request.root);
  if (!now.ok()) return std::move(now).take_error();
  if (!platform::same_path(now.value().path, request.root)) return base::err(kRootChanged);
  // Catches another folder now standing at the same path, which the path comparison cannot see.
  // Without a stored identity, equal paths are enough.
  if (request.identity && now.value().identity != *request.identity) return base::err(kRootChanged);
  return base::ok();
}

}  // namespace

std::string product_api_address() { return config::hosted_origin() + kApiSuffix; }

base::Result<void> check_capabilities(const std::vector<std::string>& capabilities) {
  // Checked first, which also bounds the pairwise search below to 10 comparisons for five entries.
  if (capabilities.size() > kMaxCapabilities) return base::err(kInvalidCapabilities);
  if (capabilities.empty()) return base::ok();
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (!is_capability_word(capabilities[i])) return base::err(kInvalidCapabilities);
    for (std::size_t j = 0; j < i; ++j) {
      if (capabilities[j] == capabilities[i]) return base::err(kInvalidCapabilities);
    }
  }
  // Reached only by a valid list with entries; an unknown or repeated word has already been
  // answered with kInvalidCapabilities.
  return base::err(kHostExecutionUnavailable);
}

base::Result<std::string> check_workspace_name(std::string_view name) {
  // is_bounded_text: at most the limit, not blank, no control character
  // anywhere in the untrimmed name, valid UTF-8.
  if (!is_bounded_text(name, kWorkspaceNameMaxBytes) || has_bidi_control(name)) return base::err(kInvalidName);
  // Trimmed only after the checks, so the limit counts the outer white space: 250 bytes of name
  // with 10 spaces around them are refused, though the trimmed name would fit.
  return std::string(base::trim_unicode_white_space(name));
}

base::Result<CheckedRoot> check_workspace_root_identity(const std::filesystem::path& path) {
  if (path.empty()) return base::err(kInvalidRoot);
  // With a null buffer realpath allocates the result, which has to be released with free once it
  // is copied. It also fails for a path that does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::err(kInvalidRoot);
  std::string text(resolved);
  ::free(resolved);

  struct stat st {};
  // Looks at the resolved text and not at the given path, so the identity belongs to the path that
  // is returned.
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::err(kInvalidRoot);
  if (!base::is_valid_utf8(text) || text.empty() || text.front() != '/') return base::err(kInvalidRoot);
  if (!is_bounded_text(text, kWorkspaceRootMaxBytes) || has_bidi_control(text)) return base::err(kInvalidRoot);
  // Device and inode are kept together because an inode number is unique only within its device.
  return CheckedRoot{std::filesystem::path(std::move(text)), FolderIdentity{st.st_dev, st.st_ino}};
}

base::Result<std::filesystem::path> check_workspace_root(const std::filesystem::path& path) {
  // Drops the identity; a caller that must later notice a swapped folder needs
  // check_workspace_root_identity instead.
  TRY(auto checked, check_workspace_root_identity(path));
  return std::move(checked.path);
}

base::Result<void> check_connector_idle(const WorkspaceCli& cli) {
  // A snapshot, not a lock: it tells the state at this moment, so the operations that start a run
  // ask again each time.
  TRY(auto status, connector_status_snapshot(*cli.connector->status));
  if (status.active) return base::err(kConnectorRunning);
  return base::ok();
}

base::Result<PreparedOperation> build_operation_command(const std::filesystem::path& executable,
                                                        const std::filesystem::path& config_dir,
                                                        WorkspaceOperation operation) {
  // failure_code is a view that owns nothing. The branches below assign it from constants with
  // static storage; a code put together at run time would dangle once this function returns.
  PreparedOperation prepared{workspace_cli_command(executable, config_dir), std::nullopt, {}};
  std::vector<std::string>& args = prepared.command.args;
  args.emplace_back("workspace");

  if (auto* configure = std::get_if<operation::Configure>(&operation)) {
    args.emplace_back("configure");
    prepared.input = std::move(configure->input);
    prepared.failure_code = kConfigureFailed;
  } else if (auto* merge = std::get_if<operation::ConfigureMerge>(&operation)) {
    args.emplace_back("configure");
    args.emplace_back("--merge");
    prepared.input = std::move(merge->input);
    prepared.failure_code = kConfigureFailed;
  } else if (auto* link = std::get_if<operation::Link>(&operation)) {
    // Both checks share one code, so the error does not tell which value was wrong.
    if (!is_valid_workspace_id(link->id) || !is_valid_token(link->token)) return base::err(kInvalidLink);
    args.emplace_back("link");
    args.emplace_back("--api");
    args.push_back(product_api_address());
    args.emplace_back("--id");
    args.push_back(std::move(link->id));
    // The token travels as standard input and not as an argument, because other processes on the
    // system can often read a program's arguments.
    prepared.input = std::move(link->token);
    prepared.failure_code = kLinkFailed;
  } else if (std::holds_alternative<operation::Unlink>(operation)) {
    args.emplace_back("unlink");
    prepared.failure_code = kUnlinkFailed;
  } else {
    // Relies on the four kinds above being ruled out. A sixth kind added to the variant without
    // its own branch would end up here, and std::get would throw std::bad_variant_access.
    auto& allow = std::get<operation::Allow>(operation);
    TRY_VOID(check_capabilities(allow.capabilities));
    args.emplace_back("allow");
    // Only an empty list gets past check_capabilities, so the command line ends with "allow".
    for (auto& capability : allow.capabilities) args.push_back(std::move(capability));
    prepared.failure_code = kAllowFailed;
  }
  return prepared;
}

base::Result<WorkspaceStatus> workspace_init(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                             InitRequest request, const RunTiming& timing) {
  TRY_VOID(check_connector_idle(cli));
  // Has to come before executable and config_dir are dereferenced below.
  TRY_VOID(require_program(cli));
  // Last of the checks, so the folder is looked at close to the start of the run.
  TRY_VOID(same_root(request));

  CliCommand command = workspace_cli_command(*cli.executable, *cli.config_dir);
  command.args.insert(command.args.end(), {"workspace", "init", "--root", request.root.string(), "--name",
                                           request.name});
  TRY(auto run, run_workspace_cli(command, std::move(guard), std::nullopt, timing));
  TRY(auto status, read_workspace_status(run, kInitFailed));
  // An answer that reads well can still be turned down: one that lists a capability gives
  // kInvalidOutput, not kInitFailed.
  if (!platform::same_path(status.root, request.root) || status.name != request.name ||
      !status.allowed_capabilities.empty()) {
    return base::err(kInvalidOutput);
  }
  return status;
}

namespace {

// The run of a built command line, its answer read with the operation's
// failure code, then fill_key_availability.
base::Result<WorkspaceStatus> run_built_operation(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                                  PreparedOperation prepared, const RunTiming& timing) {
  // Moves only the input out of prepared; its failure_code is still needed for reading the answer.
  TRY(auto run, run_workspace_cli(prepared.command, std::move(guard), std::move(prepared.input), timing));
  TRY(auto status, read_workspace_status(run, prepared.failure_code));
  return fill_key_availability(cli, std::move(status));
}

}  // namespace

base::Result<WorkspaceStatus> run_workspace_operation(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                                      WorkspaceOperation operation, const RunTiming& timing) {
  TRY_VOID(check_connector_idle(cli));
  TRY_VOID(require_program(cli));
  // Built after the connector check, so a bad link request made while the connector is active
  // answers kConnectorRunning, not kInvalidLink.
  TRY(auto prepared, build_operation_command(*cli.executable, *cli.config_dir, std::move(operation)));
  return run_built_operation(cli, std::move(guard), std::move(prepared), timing);
}

base::Result<WorkspaceStatus> run_prepared_operation(const WorkspaceCli& cli, std::shared_ptr<BusyGuard> guard,
                                                     PreparedOperation prepared, const RunTiming& timing) {
  // Asked again because the connector may have started after the command was built. The program
  // and folder are already part of that command, so they are not looked up here.
  TRY_VOID(check_connector_idle(cli));
  return run_built_operation(cli, std::move(guard), std::move(prepared), timing);
}

}  // namespace workspace_cli
