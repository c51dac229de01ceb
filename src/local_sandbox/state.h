#pragma once
// The local sandbox's state object, one per process, registered at set-up.
// Thread-safe.

#include <mutex>
#include <optional>
#include <string>

#include "base/guarded.h"

namespace local_sandbox {

struct LocalSandboxState {
  // The HMAC secret of the gateway session this run started, or none. Held
  // only to store, copy or clear the text; a holder that fails leaves it
  // broken, and the commands then answer "state_unavailable".
  base::Guarded<std::optional<std::string>> gateway_secret;
  // Serialises the blocking steps of start and stop across their Docker
  // lines and the readiness wait, so a stored secret always belongs to the
  // container that the last of them left. Taken before `gateway_secret`,
  // never the other way round; never held by turns, status or prepare.
  std::mutex lifecycle;
};

}  // namespace local_sandbox
