#pragma once
// At most one status probe in flight. A status call that arrives while one
// runs shares its result instead of starting another, so a hung Docker holds
// one blocking thread however many calls wait; waiting calls hold no thread.
//
// Thread-safe.

#include <functional>
#include <memory>
#include <mutex>

#include "command/command_task.h"
#include "local_sandbox/status.h"
#include "platform/runtime.h"

namespace local_sandbox {

class StatusProbeSlot {
 public:
  explicit StatusProbeSlot(platform::Runtime& runtime) : runtime_(runtime) {}
  StatusProbeSlot(const StatusProbeSlot&) = delete;
  StatusProbeSlot& operator=(const StatusProbeSlot&) = delete;

  // The process-wide slot, on the shared run time.
  static StatusProbeSlot& process_wide();

  // The result of the probe in flight, or of `probe` started now on the
  // run time's blocking pool. It completes with the `SandboxStatus` JSON, or
  // with nothing when the probe ended abnormally. Once it has completed the
  // slot is free again, and the next call starts a new probe.
  std::shared_ptr<command::SharedCommandResult> join(std::function<SandboxStatus()> probe);

 private:
  void finish(const std::shared_ptr<command::SharedCommandResult>& result,
              std::optional<platform::InvokeAnswer> answer);

  platform::Runtime& runtime_;
  std::mutex mu_;  // guards in_flight_ only
  std::shared_ptr<command::SharedCommandResult> in_flight_;
};

// The JSON answer of a status.
platform::InvokeAnswer status_answer(const SandboxStatus& status);

}  // namespace local_sandbox
