#include "workspace_cli/workspace_cli.h"

#include <array>
#include <utility>

#include "platform/crypto.h"
#include "platform/env.h"

namespace workspace_cli {
namespace {

bool is_absolute(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return !s.empty() && s.front() == '/';
}

// The program beside the client, kept only when the entry itself is a regular
// file: a symbolic link (even to a valid program), a folder or a missing entry
// leaves it absent. A hard link is a regular file and is kept.
std::optional<std::filesystem::path> find_program(const std::optional<std::filesystem::path>& client) {
  if (!client) return std::nullopt;
  return platform::env::regular_file_beside(client->parent_path(), kProgramName);
}

}  // namespace

BusyGuard::~BusyGuard() { flag_->store(false, std::memory_order_release); }

base::Result<std::shared_ptr<BusyGuard>> acquire_busy_guard(std::shared_ptr<BusyFlag> flag) {
  bool expected = false;
  if (!flag->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return base::err(kBusy);
  }
  return std::shared_ptr<BusyGuard>(new BusyGuard(std::move(flag)));
}

std::string desktop_key_variable_name(std::string_view endpoint_name) {
  const std::array<unsigned char, 32> digest = platform::crypto::sha256(endpoint_name);
  return std::string(kDesktopKeyPrefix) + platform::crypto::hex_upper(digest);
}

HostFacts current_host_facts() {
  HostFacts facts;
  facts.client_executable = platform::env::client_executable();
  facts.path_var = platform::env::getenv_or_empty("PATH");
  return facts;
}

WorkspaceCli workspace_cli_new(const std::optional<std::filesystem::path>& app_data_dir,
                               const HostFacts& host) {
  WorkspaceCli cli;
  cli.executable = find_program(host.client_executable);
  if (app_data_dir && is_absolute(*app_data_dir)) cli.config_dir = *app_data_dir / kConfigFolderName;
  cli.path_env = platform::env::join_absolute_path_entries(host.path_var);
  return cli;
}

WorkspaceCli workspace_cli_new(const std::optional<std::filesystem::path>& app_data_dir) {
  return workspace_cli_new(app_data_dir, current_host_facts());
}

}  // namespace workspace_cli
