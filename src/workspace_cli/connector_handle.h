#pragma once
// The connector's shared records and its stop: the status record, what one
// started connector's supervisor and output threads share, the handle the
// WorkspaceCli copies hold, and the stop protocol.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/one_shot.h"
#include "base/result.h"
#include "platform/child_io.h"

namespace workspace_cli {

inline constexpr char kStateUnavailable[] = "workspace_cli_state_unavailable";
inline constexpr char kStopFailed[] = "workspace_cli_stop_failed";

enum class ConnectorState { kStopped, kStarting, kConnected, kStopping, kFailed };

// The connector's status record. A plain value; the shared one lives behind
// ConnectorHandle::status.
struct ConnectorStatus {
  std::optional<std::string> error;  // a fixed code text of this subsystem
  ConnectorState state = ConnectorState::kStopped;
  bool active = false;     // a connector process is under supervision
  bool connected = false;  // the running connector has reported its connection

  bool operator==(const ConnectorStatus&) const = default;
};

// A code an output thread of the connector ends with, or a failure line's.
using ReaderError = base::Guarded<std::optional<std::string>>;

// Thread-safe. What one started connector's supervisor, its two output
// threads and connector_stop share (shared_ptr, one per start).
struct ConnectorShared {
  // Set by connector_stop (request_stop); the supervisor ends supervision
  // when it sees it.
  std::atomic<bool> stop_requested{false};
  // Set by the standard output thread on the connected line.
  std::atomic<bool> connect_reported{false};
  ReaderError reader_error;
  // Set once both output threads have returned, each with its code stored.
  base::OneShot reader_finished{2};
  // Set once by the supervisor at its very end; connector_stop waits on it.
  base::OneShot finished;
  // Makes both output threads return, even from a pipe a process outside
  // the connector's group still holds.
  platform::CancelSignal cancel;
  // Wakes the supervisor: a stop request, the connected line, a code.
  platform::CancelSignal wake;

  void request_stop() {
    stop_requested.store(true, std::memory_order_release);
    wake.signal();
  }
};

// The record of one started connector. Each start stores a fresh record; it
// is never removed. A default-built record has fresh flags.
struct ConnectorProcess {
  std::shared_ptr<ConnectorShared> shared = std::make_shared<ConnectorShared>();
};

// Thread-safe. The connector's records, shared (shared_ptr) by the managed
// WorkspaceCli and every copy of it; the monitor thread of a running
// connector holds its own reference to `status`.
//
// When the last reference goes, the destructor stops the connector as
// connector_stop does (waiting up to 5 s for a running one) and never throws.
// The registered state object lives until the process ends, so this happens
// only to handles built outside it.
struct ConnectorHandle {
  ConnectorHandle() = default;
  ConnectorHandle(const ConnectorHandle&) = delete;
  ConnectorHandle& operator=(const ConnectorHandle&) = delete;
  ~ConnectorHandle();

  // Lock order: `process` before `status`, whenever both are needed. The
  // monitor thread takes only `status`.
  base::Guarded<std::optional<ConnectorProcess>> process;
  std::shared_ptr<base::Guarded<ConnectorStatus>> status =
      std::make_shared<base::Guarded<ConnectorStatus>>();
};

// A copy of the connector status taken under its lock, or
// "workspace_cli_state_unavailable" when the lock is broken.
base::Result<ConnectorStatus> connector_status_snapshot(base::Guarded<ConnectorStatus>& status);

struct StopTiming {
  std::chrono::milliseconds deadline{5000};  // one deadline from the stop request
};

// Stops the connector: holds the process lock throughout; with no process
// record, or one already finished, answers the current status at once.
// Otherwise marks an active connector "stopping" and not connected, sets the
// stop request (also when the status lock is broken) and waits for the
// monitor's end report until the deadline, then answers the current status. Errors: "workspace_cli_state_unavailable"
// (a broken process or status lock), "workspace_cli_stop_failed" (the
// deadline passed first). Blocks its thread up to the deadline; any thread.
base::Result<ConnectorStatus> connector_stop(ConnectorHandle& handle, const StopTiming& timing = {});

// connector_stop within one bound for taking the process lock and for the
// wait together: the exit road's stop (a stop command may hold the lock for
// its own 5 s). "workspace_cli_stop_failed" when the lock could not be taken
// in time; past the bound the lifeline still ends the connector with the
// client.
base::Result<ConnectorStatus> connector_stop_within(ConnectorHandle& handle,
                                                    std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

}  // namespace workspace_cli
