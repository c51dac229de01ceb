#include "workspace_cli/connector_handle.h"

#include <utility>

namespace workspace_cli {

base::Result<ConnectorStatus> connector_status_snapshot(base::Guarded<ConnectorStatus>& status) {
  auto locked = status.lock();
  if (!locked) return base::err(kStateUnavailable);
  return ConnectorStatus(**locked);
}

namespace {

// The stop's steps once the process lock is held; `deadline` bounds the wait
// for the monitor's end report.
base::Result<ConnectorStatus> stop_holding_process_lock(ConnectorHandle& handle,
                                                        const std::optional<ConnectorProcess>& slot,
                                                        std::chrono::steady_clock::time_point deadline) {
  if (!slot) return connector_status_snapshot(*handle.status);
  const ConnectorProcess& record = *slot;
  // A broken status lock does not keep the stop request back: the connector
  // is ended all the same, and only the answer says the state is gone.
  ConnectorShared& shared = *record.shared;
  if (!shared.finished.is_set()) {
    if (auto status = handle.status->lock(); status && (*status)->active) {
      (*status)->connected = false;
      (*status)->state = ConnectorState::kStopping;
    }
  }
  shared.request_stop();
  if (!shared.finished.wait_until(deadline)) return base::err(kStopFailed);
  return connector_status_snapshot(*handle.status);
}

}  // namespace

base::Result<ConnectorStatus> connector_stop(ConnectorHandle& handle, const StopTiming& timing) {
  // Held to the end, so that a start or another stop cannot interleave; the
  // monitor never takes this lock, so waiting under it cannot block the end
  // report.
  auto process = handle.process.lock();
  if (!process) return base::err(kStateUnavailable);
  return stop_holding_process_lock(handle, **process, std::chrono::steady_clock::now() + timing.deadline);
}

base::Result<ConnectorStatus> connector_stop_within(ConnectorHandle& handle, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  auto process = handle.process.try_lock_until(deadline, &timed_out);
  if (timed_out) return base::err(kStopFailed);
  if (!process) return base::err(kStateUnavailable);
  return stop_holding_process_lock(handle, **process, deadline);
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
