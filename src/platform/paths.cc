/*
 * Derives the data directory from environment variables, reads the process arguments from /proc,
 * and compares paths purely as text. The functions keep no state of their own; same_path relies on
 * path_components for its splitting rules.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/env.h"

namespace platform {

std::optional<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier);
}

std::optional<std::filesystem::path> current_exe() { return env::client_executable(); }

namespace {

// The components of `path` as same_path compares them; "/" stands for the root.
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into the caller's text, which must outlive the result.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back("/");
    at = path.find_first_not_of('/');
    if (at == std::string_view::npos) return out;
  }
  const bool relative = out.empty();
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    // The position test keeps a dot only at the very start of a relative path: "./a//b/." gives
    // ".", "a", "b", while "/./a" gives "/", "a".
    if (!component.empty() && (component != "." || (relative && at == 0))) out.push_back(component);
    at = end + 1;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL, so "a\0\0b\0" yields "a", "", "b" and an empty argument survives.
  // If the file cannot be read, the list stays empty.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

}  // namespace platform
