#pragma once
// The pids a fake connector recorded, as the test sees them. The fake
// records the pids of its own pid namespace (pid_ns=, the link
// /proc/self/ns/pid), which is the connector's container where the guard
// made one: each is looked up in the test's /proc by that namespace and its
// last NSpid.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "workspace_cli/cli_fixture.h"

namespace workspace_cli_test {

// The inode of a pid namespace named as "pid:[4026531836]"; 0 when none.
inline ino_t pid_ns_inode(const std::string& link) {
  const size_t open = link.find('[');
  return open == std::string::npos ? 0 : static_cast<ino_t>(std::strtoull(link.c_str() + open + 1, nullptr, 10));
}

inline ino_t pid_ns_of(pid_t pid) {
  struct stat st {};
  const std::string path = pid == 0 ? "/proc/self/ns/pid" : "/proc/" + std::to_string(pid) + "/ns/pid";
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A field of /proc/<pid>/status, whole; empty when there is none.
inline std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The last pid of /proc/<pid>/status NSpid: its pid in its own namespace.
inline pid_t innermost_pid(pid_t pid) {
  std::istringstream fields(status_field(pid, "NSpid"));
  pid_t inner = -1;
  for (pid_t p; fields >> p;) inner = p;
  return inner;
}

inline pid_t parent_of(pid_t pid) {
  const std::string ppid = status_field(pid, "PPid");
  return ppid.empty() ? -1 : static_cast<pid_t>(std::stol(ppid));
}

// Process `inner` of namespace `ns` as this process sees it; -1 when it is
// not there (ended, or not a pid this process can see).
inline pid_t seen_pid(ino_t ns, pid_t inner) {
  if (inner <= 0) return -1;
  if (ns == 0 || ns == pid_ns_of(0)) return inner;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid_ns_of(pid) == ns && innermost_pid(pid) == inner) return pid;
  }
  return -1;
}

// The connector's namespace as the fake recorded it.
inline ino_t recorded_ns(const CliFolder& f) { return pid_ns_inode(f.one("pid_ns")); }

// The recorded pid under `key`, as this process sees it.
inline pid_t recorded_pid(const CliFolder& f, const std::string& key) {
  const std::string text = f.one(key);
  return text.empty() ? -1 : seen_pid(recorded_ns(f), static_cast<pid_t>(std::stol(text)));
}

// The guard of the recorded connector: its parent, or, in a container, the
// parent of the container's init.
inline pid_t recorded_guard(const CliFolder& f) {
  const pid_t parent = recorded_pid(f, "ppid");
  if (parent <= 0) return -1;
  return recorded_ns(f) != pid_ns_of(0) && innermost_pid(parent) == 1 ? parent_of(parent) : parent;
}

// Whether the recorded connector runs in a container of its own.
inline bool recorded_in_container(const CliFolder& f) {
  const ino_t ns = recorded_ns(f);
  return ns != 0 && ns != pid_ns_of(0);
}

}  // namespace workspace_cli_test
