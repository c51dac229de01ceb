/*
 * Gives a test a temporary folder through which it and the fake processes exchange files: the test
 * writes scenario files there and reads back the call log, the gateway's listening file and its
 * request lines. Each read goes to disk afresh, so an answer covers just what had been written by
 * then. A gateway started here is known both by gateway.pid and by a member, because stopping it
 * needs the file to find the process and the member to know whether it is a child to reap.
 */
#pragma once
// Helpers of the local sandbox tests: a scenario folder for the fake docker,
// its call records, a free loopback port, and the fake gateway started
// directly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_folder.h"

extern char** environ;

namespace sandbox_test {

// Two hex digits make one byte: "6869" gives "hi". A last digit without a partner is dropped, and
// a pair that does not begin as a hex number makes std::stoi throw.
inline std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct SecretSeen {
  int count = 0;
  std::string first;
};

// One run of the fake docker, as it recorded itself.
struct Call {
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, SecretSeen> secrets;
  std::vector<std::string> envp;  // only when the scenario asked for it
  // An argument with a space in it looks like two here; compare args where that matters.
  std::string joined() const {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

// A file that cannot be opened reads as "", so a log not yet written means no calls.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// A scenario folder, removed at the end; ends the fake gateway it started.
class Scenario {
 public:
  // Members are destroyed after this body, so gateway.pid can still be read here.
  ~Scenario() { stop_gateway(); }
  const std::filesystem::path& dir() const { return dir_; }
  // <key>.<what> = text
  void set(const std::string& key, const std::string& what, const std::string& text = "") const {
    write_file(dir_ / (key + "." + what), text);
  }
  void release(const std::string& key) const { set(key, "release"); }

  // A call is added at its "end" word, so a record still being written is left out. After the word
  // is read the line still holds its separating space, which substr(1) drops: "arg 6869" leaves "
  // 6869" and gives "hi". A bare "arg" is kept as an empty argument.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::istringstream in(read_file(dir_ / "calls.log"));
    std::string word, rest;
    Call current;
    while (in >> word) {
      if (word == "call") {
        in >> rest;
        current = Call{};
      } else if (word == "cwd") {
        std::getline(in, rest);
        current.cwd = unhex(rest.size() > 1 ? rest.substr(1) : "");
      } else if (word == "arg") {
        std::getline(in, rest);
        current.args.push_back(unhex(rest.size() > 1 ? rest.substr(1) : ""));
      } else if (word == "env") {
        std::string name, value;
        int count;
        in >> name >> count;
        std::getline(in, value);
        current.secrets[name] = SecretSeen{count, unhex(value.size() > 1 ? value.substr(1) : "")};
      } else if (word == "envp") {
        std::getline(in, rest);
        current.envp.push_back(unhex(rest.size() > 1 ? rest.substr(1) : ""));
      } else if (word == "end") {
        out.push_back(current);
      }
    }
    return out;
  }
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.joined());
    return out;
  }
  int count_calls(const std::string& first_arg) const {
    int n = 0;
    for (const auto& c : calls()) n += (!c.args.empty() && c.args[0] == first_arg) ? 1 : 0;
    return n;
  }
  // "<port> <secret>" of the gateway that listens, when one does.
  std::string gateway_listening() const { return read_file(dir_ / "gateway.listening"); }
  std::vector<std::string> gateway_requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "gateway.requests"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Starts the fake gateway itself, as the fake docker's "run" would.
  void start_gateway(uint16_t port, const std::string& secret = std::string(64, 'e')) const {
    const std::string port_text = std::to_string(port);
    const std::string dir_text = dir_.string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back("FAKE_GATEWAY_HMAC_SECRET=" + secret);
    std::vector<char*> envp;
    // Pointers are taken once env is complete, since a growing vector would move its strings and
    // leave them dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {FAKE_GATEWAY_PYTHON, FAKE_GATEWAY_SCRIPT, "--port", port_text.c_str(), "--dir",
                          dir_text.c_str(), nullptr};
    pid_t pid;
    // A failed spawn returns before any process number is stored, so stop_gateway has nothing to
    // end.
    if (posix_spawn(&pid, FAKE_GATEWAY_PYTHON, nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) return;
    write_file(dir_ / "gateway.pid", std::to_string(pid));
    own_pid_ = pid;
    wait_for_gateway();
  }
  // Waits until a gateway listens (its listening file exists).
  bool wait_for_gateway(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(dir_ / "gateway.listening")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The kill comes first, as waitpid would otherwise block on a running gateway. Only an own child
  // can be waited for. A second call finds neither file nor child and does nothing, so a test may
  // stop the gateway before the destructor does.
  void stop_gateway() const {
    const std::string pid_text = read_file(dir_ / "gateway.pid");
    if (!pid_text.empty()) kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
    if (own_pid_ > 0) {
      int status;
      waitpid(own_pid_, &status, 0);
      own_pid_ = 0;
    }
    std::error_code ec;
    std::filesystem::remove(dir_ / "gateway.pid", ec);
  }

 private:
  // Must stay declared before dir_, which is initialised from it.
  fakes::TempFolder folder_{"sandbox-test"};
  const std::filesystem::path dir_ = folder_.path();
  // 0 when there is no child to reap; mutable because the const methods above set it.
  mutable pid_t own_pid_ = 0;
};

// A loopback port that nothing listened on a moment ago.
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, which lets the kernel choose one; getsockname then
  // writes the choice into addr.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace sandbox_test
