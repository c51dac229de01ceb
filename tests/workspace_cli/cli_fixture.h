#pragma once
// A client folder with the fake companion program copied in as "morvane", a
// configuration folder for it, and readers of what the fake recorded.
//
// One thread at a time.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_folder.h"

namespace workspace_cli_test {

namespace fs = std::filesystem;

class CliFolder {
 public:
  CliFolder() {
    fs::create_directories(root_ / "client");
    fs::create_directories(root_ / "config");
    fs::copy_file(FAKE_MORVANE_PATH, executable());
  }
  CliFolder(const CliFolder&) = delete;
  CliFolder& operator=(const CliFolder&) = delete;

  fs::path root() const { return root_; }
  fs::path executable() const { return root_ / "client" / "morvane"; }
  fs::path config_dir() const { return root_ / "config"; }

  void scenario(const std::string& text) const {
    std::ofstream(config_dir() / "fake-scenario.txt.tmp") << text;
    fs::rename(config_dir() / "fake-scenario.txt.tmp", config_dir() / "fake-scenario.txt");
  }
  void file(const std::string& name, const std::string& bytes) const {
    std::ofstream(config_dir() / name, std::ios::binary) << bytes;
  }

  // The key=value lines of the last run's record, in order.
  std::multimap<std::string, std::string> record() const {
    std::multimap<std::string, std::string> out;
    std::ifstream in(config_dir() / "fake-record.txt");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }
  std::vector<std::string> values(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : record()) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
  std::string one(const std::string& key) const {
    const auto v = values(key);
    return v.empty() ? std::string() : v.front();
  }
  std::string stdin_bytes() const {
    std::ifstream in(config_dir() / "fake-stdin.bin", std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
  }
  // How many runs of the fake started.
  int runs() const {
    std::ifstream in(config_dir() / "fake-runs.txt");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

 private:
  fakes::TempFolder folder_{"workspace_cli_test"};
  fs::path root_ = folder_.path();
};

// While it lives, SIGCHLD is ignored, so the kernel reaps every child of
// this process the moment it ends: asking about an ended child then fails
// (ECHILD), as it does when someone else reaped it. The spawner gives the
// children themselves the default disposition back.
class KernelReapsChildren {
 public:
  KernelReapsChildren() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGCHLD, &ignore, &before_) != 0) throw std::runtime_error("sigaction failed");
  }
  ~KernelReapsChildren() { ::sigaction(SIGCHLD, &before_, nullptr); }
  KernelReapsChildren(const KernelReapsChildren&) = delete;
  KernelReapsChildren& operator=(const KernelReapsChildren&) = delete;

 private:
  struct sigaction before_ {};
};

// A clock for a time limit that must count only from the program's own
// start: it stands still until `started` (the program's mark, such as its
// record) first holds, then runs at the pace of the monotonic clock. A slow
// start on a busy machine never eats into the limit under test. Without the
// mark it starts after a minute all the same, so a run cannot hang on it.
// Any thread.
class StartedMarkClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StartedMarkClock(std::function<bool()> started) : started_(std::move(started)) {}
  Clock::time_point now() {
    std::lock_guard<std::mutex> l(mu_);
    const Clock::time_point real = Clock::now();
    if (!seen_ && (started_() || real - begin_ > std::chrono::minutes(1))) seen_ = real;
    return seen_ ? begin_ + (real - *seen_) : begin_;
  }
  // The real time the mark was first seen.
  std::optional<Clock::time_point> seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // For RunTiming::clock and ConnectorTiming::clock.
  static std::function<Clock::time_point()> of(const std::shared_ptr<StartedMarkClock>& clock) {
    return [clock] { return clock->now(); };
  }

 private:
  std::function<bool()> started_;
  const Clock::time_point begin_ = Clock::now();
  mutable std::mutex mu_;
  std::optional<Clock::time_point> seen_;
};

// Polls `cond` every millisecond up to `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Running, not merely a zombie that nobody has reaped yet.
inline bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace workspace_cli_test
