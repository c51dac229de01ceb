#include "workspace_cli/workspace_cli.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <utility>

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
  const std::filesystem::path candidate = client->parent_path() / kProgramName;
  if (!is_absolute(candidate)) return std::nullopt;
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
  if (ec || !is_absolute(canonical)) return std::nullopt;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return canonical;
}

}  // namespace

std::string_view connector_state_text(ConnectorState state) {
  switch (state) {
    case ConnectorState::kStopped: return "stopped";
    case ConnectorState::kStarting: return "starting";
    case ConnectorState::kConnected: return "connected";
    case ConnectorState::kStopping: return "stopping";
    case ConnectorState::kFailed: return "failed";
  }
  return "stopped";
}

BusyGuard::~BusyGuard() { flag_->store(false, std::memory_order_release); }

base::Result<std::shared_ptr<BusyGuard>> acquire_busy_guard(std::shared_ptr<BusyFlag> flag) {
  bool expected = false;
  if (!flag->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return base::err(kBusy);
  }
  return std::shared_ptr<BusyGuard>(new BusyGuard(std::move(flag)));
}

HostFacts current_host_facts() {
  HostFacts facts;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) facts.client_executable = std::move(self);
  if (const char* path = std::getenv("PATH")) facts.path_var = path;
  return facts;
}

std::string join_absolute_path_entries(std::string_view path_var) {
  std::string joined;
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view entry = path_var.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') {
      if (!joined.empty()) joined.push_back(':');
      joined.append(entry);
    }
    start = end + 1;
  }
  return joined;
}

WorkspaceCli workspace_cli_new(const std::optional<std::filesystem::path>& app_data_dir,
                               const HostFacts& host) {
  WorkspaceCli cli;
  cli.executable = find_program(host.client_executable);
  if (app_data_dir && is_absolute(*app_data_dir)) cli.config_dir = *app_data_dir / kConfigFolderName;
  cli.path_env = join_absolute_path_entries(host.path_var);
  return cli;
}

WorkspaceCli workspace_cli_new(const std::optional<std::filesystem::path>& app_data_dir) {
  return workspace_cli_new(app_data_dir, current_host_facts());
}

base::Result<ConnectorStatus> connector_status_snapshot(base::Guarded<ConnectorStatus>& status) {
  auto locked = status.lock();
  if (!locked) return base::err(kStateUnavailable);
  return ConnectorStatus(**locked);
}

base::Result<ConnectorStatus> connector_stop(ConnectorHandle& handle, const StopTiming& timing) {
  // Held to the end, so that a start or another stop cannot interleave; the
  // monitor never takes this lock, so waiting under it cannot block the end
  // report.
  auto process = handle.process.lock();
  if (!process) return base::err(kStateUnavailable);
  const std::optional<ConnectorProcess>& slot = **process;
  if (!slot) return connector_status_snapshot(*handle.status);

  const ConnectorProcess& record = *slot;
  if (!record.finished->is_set()) {
    auto status = handle.status->lock();
    if (!status) return base::err(kStateUnavailable);
    if ((*status)->active) {
      (*status)->connected = false;
      (*status)->state = ConnectorState::kStopping;
    }
  }
  record.stop_requested->store(true, std::memory_order_release);

  if (!record.finished->wait_for(timing.deadline)) return base::err(kStopFailed);
  return connector_status_snapshot(*handle.status);
}

ConnectorHandle::~ConnectorHandle() {
  try {
    (void)connector_stop(*this);
  } catch (...) {
    // A destructor never throws; the connector's own guard process still ends
    // it when the client goes.
  }
}

}  // namespace workspace_cli
