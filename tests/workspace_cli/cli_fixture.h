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
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace workspace_cli_test {

namespace fs = std::filesystem;

class CliFolder {
 public:
  CliFolder() {
    std::string tmpl = (fs::temp_directory_path() / "workspace_cli_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "client");
    fs::create_directories(root_ / "config");
    fs::copy_file(FAKE_MORVANE_PATH, executable());
  }
  ~CliFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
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
  fs::path root_;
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

}  // namespace workspace_cli_test
