#pragma once
// Where the client keeps its per-user files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// $XDG_DATA_HOME when it is absolute, else $HOME/.local/share (when HOME is
// absolute), joined with `identifier`. Looked up, not created; nullopt when
// neither is known.
std::optional<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

// The running executable's path, read once at start-up.
std::optional<std::filesystem::path> current_exe();

// The arguments this process was started with (argv[0] first).
std::vector<std::string> process_args();

// Whether two paths name the same path, compared component by component
// without touching the file system: a leading "/" (however many) is the root
// component, the rest is split at "/", empty components (repeated and
// trailing separators) and "." components are skipped, except a "." that
// begins a relative path, and the components left must be equal byte for
// byte. ".." is a component like any other: "/a/b/.." is not "/a".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform
