#pragma once
// What local_sandbox_status answers, and its JSON form.

#include "base/json_writer.h"

namespace local_sandbox {

struct SandboxStatus {
  bool docker = false;   // the version probe succeeded
  bool images = false;   // both image inspections succeeded
  bool running = false;  // one readiness probe was answered 200
};

// {"docker":…,"images":…,"running":…}, compact, in that order.
void write_sandbox_status(base::JsonWriter& writer, const SandboxStatus& status);

}  // namespace local_sandbox
