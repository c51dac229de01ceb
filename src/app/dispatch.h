#pragma once
// The command handler: exact matching of the client's 22 command names and
// the synchronous commands. Main thread only.

#include <optional>
#include <string_view>

#include "platform/invoke.h"

namespace app {

// The row of `name` in the command table (0-21), or nullopt: first by byte
// length, then byte for byte; no case folding, trimming or normalisation.
std::optional<size_t> match_command(std::string_view name);

// Takes one call: true when the name is one of the client's commands that
// this build runs (the call is then answered exactly once), false for any
// other name (the call is released unanswered).
bool dispatch_command(platform::InvokeRequest request);

}  // namespace app
