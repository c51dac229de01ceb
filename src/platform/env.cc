/*
 * Answers where programs and the client's own file are, from a PATH value, /proc/self/exe and the
 * file system. Both PATH functions build on absolute_path_entries, so relative entries are dropped
 * the same way in each. The file lookups take only plain names, which keeps a name from leading
 * out of the folder searched.
 */
#include "platform/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform::env {
namespace {

bool is_absolute(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return !s.empty() && s.front() == '/';
}

bool is_plain_name(std::string_view name) {
  // A NUL would cut the path short at c_str(), and the system calls would look at another name
  // than the one given.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> absolute_path_entries(std::string_view path_var) {
  std::vector<std::string> entries;
  size_t start = 0;
  // The <= allows a pass with start at the very end, for the empty entry after a trailing colon.
  // "/bin::lib:/usr/bin" gives "/bin" and "/usr/bin".
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view entry = path_var.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
    start = end + 1;
  }
  return entries;
}

std::string join_absolute_path_entries(std::string_view path_var) {
  std::string joined;
  for (const std::string& entry : absolute_path_entries(path_var)) {
    if (!joined.empty()) joined.push_back(':');
    joined += entry;
  }
  return joined;
}

std::optional<std::filesystem::path> client_executable() {
  // The first answer is kept for the life of the process, a failure included.
  static const std::optional<std::filesystem::path> self = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !is_absolute(p)) return std::nullopt;
    return p;
  }();
  return self;
}

std::optional<std::filesystem::path> client_dir() {
  auto self = client_executable();
  if (!self) return std::nullopt;
  return self->parent_path();
}

std::optional<std::filesystem::path> regular_file_beside(const std::filesystem::path& dir, std::string_view name) {
  if (!is_absolute(dir) || !is_plain_name(name)) return std::nullopt;
  const std::filesystem::path candidate = dir / std::string(name);
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  // The entry is no link itself, but the folders leading to it may be; canonical resolves those.
  std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
  if (ec || !is_absolute(canonical)) return std::nullopt;
  // The resolved path is what the caller gets, so it is examined as well, under that name.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return canonical;
}

std::optional<std::filesystem::path> find_in_absolute_path(std::string_view name, std::string_view path_var) {
  if (!is_plain_name(name)) return std::nullopt;
  for (const std::string& entry : absolute_path_entries(path_var)) {
    const std::filesystem::path candidate = std::filesystem::path(entry) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that may not be executed does not end the search; a later entry can still supply the
    // program.
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

std::string getenv_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace platform::env
