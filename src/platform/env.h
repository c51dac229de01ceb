#pragma once
// What the client reads about its own process: the search path, its own
// file and folder, programs beside it. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

// The entries of a PATH value that start with '/', in order. Empty and
// relative entries are dropped.
std::vector<std::string> absolute_path_entries(std::string_view path_var);
// Those entries joined with ':'; possibly empty.
std::string join_absolute_path_entries(std::string_view path_var);

// The client's own file (/proc/self/exe), read once; nullopt when unknown.
std::optional<std::filesystem::path> client_executable();
// Its parent folder.
std::optional<std::filesystem::path> client_dir();

// The canonical path of <dir>/<name> when that entry itself is a regular
// file: a symbolic link (even to a regular file), a folder or a missing entry
// gives nullopt, as do a relative `dir` and a `name` holding a '/' or naming
// "." or "..". A hard link is a regular file.
std::optional<std::filesystem::path> regular_file_beside(const std::filesystem::path& dir, std::string_view name);

// The first absolute PATH entry holding `name` as an executable regular file
// (stat, so links are followed). `name` must be a plain file name.
std::optional<std::filesystem::path> find_in_absolute_path(std::string_view name, std::string_view path_var);

// The variable's value, or "" when it is unset.
std::string getenv_or_empty(const char* name);

}  // namespace platform::env
