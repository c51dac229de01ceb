#pragma once
// The local sandbox's state object: the HMAC secret of the running gateway
// session, or none. Thread-safe; held only to store, copy or clear the text.

#include <optional>
#include <string>

#include "base/guarded.h"

namespace local_sandbox {

struct LocalSandboxState {
  base::Guarded<std::optional<std::string>> session;
};

}  // namespace local_sandbox
