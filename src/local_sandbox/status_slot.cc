/*
 * Shares one running status probe among concurrent callers. join() publishes the result under the
 * lock and starts the probe outside it. The completion callback goes through finish(), which
 * empties the slot before completing the result, so code that reacts to the completion can already
 * start a new probe.
 */
#include "local_sandbox/status_slot.h"

#include <utility>

namespace local_sandbox {

StatusProbeSlot& StatusProbeSlot::process_wide() {
  // Allocated once and never deleted, because the callback of a probe still running at process
  // exit holds a pointer to the slot.
  static StatusProbeSlot* slot = new StatusProbeSlot(platform::Runtime::shared());
  return *slot;
}

platform::InvokeAnswer status_answer(const SandboxStatus& status) {
  base::JsonWriter w;
  write_sandbox_status(w, status);
  auto text = std::move(w).finish();
  // Three booleans cannot fail the writer.
  return platform::InvokeAnswer::ok(text.ok() ? std::move(text).value()
                                              : R"({"docker":false,"images":false,"running":false})");
}

std::shared_ptr<command::SharedCommandResult> StatusProbeSlot::join(std::function<SandboxStatus()> probe) {
  std::shared_ptr<command::SharedCommandResult> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_flight_) return in_flight_;
    result = std::make_shared<command::SharedCommandResult>();
    in_flight_ = result;
  }
  try {
    runtime_.spawn_blocking([probe = std::move(probe)]() { return status_answer(probe()); },
                            [this, result](platform::Joined<platform::InvokeAnswer> joined) {
                              finish(result, joined.ok() ? std::move(joined.value) : std::nullopt);
                            });
  } catch (...) {
    // A failed spawn must still complete the result, since other callers may already share it.
    finish(result, std::nullopt);
  }
  return result;
}

void StatusProbeSlot::finish(const std::shared_ptr<command::SharedCommandResult>& result,
                             std::optional<platform::InvokeAnswer> answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_flight_ == result) in_flight_.reset();
  }
  result->complete(std::move(answer));
}

}  // namespace local_sandbox
