#pragma once
// The local sandbox's state object, one per process, registered at set-up.
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.h"

namespace local_sandbox {

struct LocalSandboxState {
  // The HMAC secret of the gateway session this run started, or none. Held
  // only to store, copy or clear the text; a holder that fails leaves it
  // broken, and the commands then answer "state_unavailable".
  base::Guarded<std::optional<std::string>> gateway_secret;
  // Advanced by every stop as it clears the secret, under `gateway_secret`'s
  // lock. A start notes it when it begins and stores its secret, under the
  // same lock, only if no stop came in between: the gateway of such a start
  // was removed by that stop, or belongs to no session. Read anywhere;
  // changed only under the lock.
  std::atomic<uint64_t> generation{0};
};

}  // namespace local_sandbox
