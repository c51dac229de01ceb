#pragma once
// Helpers of the updater tests: real helper programs (openssl,
// minisign, the loopback file server), a throw-away test CA.
//
// One thread at a time, except where a function says otherwise.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace updater_test {

void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
std::string read_file(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);
std::string base64(std::string_view bytes);

// Runs `argv` (argv[0] an absolute path) and answers its exit status, or -1.
// Its output goes to `log_file`.
int run_program(const std::vector<std::string>& argv, const std::string& log_file);

// A test CA, a server certificate for 127.0.0.1 and localhost, and one for
// another host only.
struct TestPki {
  std::string ca_file;
  std::string cert, key;
  std::string other_host_cert, other_host_key;
};
TestPki make_test_pki(const std::string& dir);

struct SigningKey {
  std::string public_file, secret_file;
  std::string public_base64;  // the "pubkey" setting form
};
SigningKey make_signing_key(const std::string& dir, const std::string& name);
// The text of the .minisig file of `file`.
std::string sign_file(const SigningKey& key, const std::string& file, bool legacy, const std::string& trusted_comment);

// The loopback file server (tests/fakes/https_server.py), ended on
// destruction.
class FileServer {
 public:
  struct Options {
    std::string root{};
    bool plain = false;
    std::string cert{};
    std::string key{};
    std::vector<std::pair<std::string, std::string>> redirects{};  // path -> location
    std::vector<std::string> chunked{};
  };
  explicit FileServer(const Options& options, const std::string& work_dir);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>" (or http for a plain server).
  std::string url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool plain_ = false;
};

}  // namespace updater_test
