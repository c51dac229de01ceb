#pragma once
// The local path in a picker's answer. The dialog service answers a chosen
// item by its absolute local path, or by its URI when it has none; only a
// "file:" URI of this machine names a local path.
//
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace workspace_cli {

// An absolute path ("/..."), as it stands; a "file://" URL (the scheme in
// any letter case) whose host is empty or "localhost" (any letter case), as
// its percent-decoded path. None for anything else: another scheme or host,
// a relative path, a query or a fragment, or a path that holds a NUL byte
// (a C file call would read a shorter path).
std::optional<std::string> local_path_from_answer(std::string_view answer);

}  // namespace workspace_cli
