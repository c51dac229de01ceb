/*
 * Runs the external programs that the updater tests rely on and handles the files they exchange.
 * Certificates, key pairs and signatures come from one-shot runs that throw with the program's log
 * when they fail. The file server is a child process that stays up: its constructor starts it and
 * waits for the port number it writes to a file, and its destructor stops and reaps it. Both kinds
 * go through the same spawn helper, which sends output to a log file.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace updater_test {

void write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a failed write shows in the stream state tested next. The chmod
  // sets the mode exactly, whatever the umask took away at creation.
  out.close();
  if (!out || chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
}

// A file that is missing or cannot be opened reads as empty text. The polling loops depend on this
// while they wait for another process to write a file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string base64(std::string_view bytes) {
  // The library's length counts the terminating NUL, which it also writes, so the string is made
  // that long and then shortened by one.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

// Starts a program without waiting for it and returns its pid, or -1 if it could not be started.
// No PATH search takes place, so argv[0] must be a usable path, and argv must not be empty.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode lets several runs share one log. This action must come before the dup2 below,
  // which sends standard error to the same open file.
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void run_or_throw(const std::vector<std::string>& argv, const std::string& log_file) {
  if (run_program(argv, log_file) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + read_file(log_file));
  }
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::string& log_file) {
  const pid_t pid = spawn(argv, log_file);
  if (pid < 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, and the child is then still unreaped, so the call is repeated
  // for EINTR.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and counts as -1, the same as one that never
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki make_test_pki(const std::string& dir) {
  const std::string openssl = MORVANE_TEST_OPENSSL;
  const std::string log = dir + "/openssl.log";
  TestPki pki;
  pki.ca_file = dir + "/ca.pem";
  const std::string ca_key = dir + "/ca.key";
  run_or_throw({openssl, "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", ca_key, "-out", pki.ca_file, "-days", "2", "-subj", "/CN=Morvane Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
               log);
  // Makes a key and a certificate signed by the test CA, and fills in the two paths it was given.
  // The CA's files must exist already, so this runs after the request above.
  auto issue = [&](const std::string& name, const std::string& san, std::string& cert, std::string& key) {
    key = dir + "/" + name + ".key";
    cert = dir + "/" + name + ".pem";
    const std::string csr = dir + "/" + name + ".csr";
    const std::string ext = dir + "/" + name + ".ext";
    write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_or_throw({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + name},
                 log);
    // Both certificates come from one CA, which must not repeat a serial number, hence 1 and 2.
    run_or_throw({openssl, "x509", "-req", "-in", csr, "-CA", pki.ca_file, "-CAkey", ca_key, "-set_serial",
                  name == "tls-server" ? "1" : "2", "-days", "2", "-out", cert, "-extfile", ext},
                 log);
  };
  issue("tls-server", "IP:127.0.0.1,DNS:localhost", pki.cert, pki.key);
  issue("tls-other", "DNS:other.example", pki.other_host_cert, pki.other_host_key);
  return pki;
}

SigningKey make_signing_key(const std::string& dir, const std::string& name) {
  SigningKey key;
  key.public_file = dir + "/" + name + ".pub";
  key.secret_file = dir + "/" + name + ".key";
  // The -W option makes a key without a password, so neither this run nor later signing stops to
  // ask for one.
  run_or_throw({MORVANE_TEST_MINISIGN, "-G", "-W", "-p", key.public_file, "-s", key.secret_file},
               dir + "/minisign.log");
  key.public_base64 = base64(read_file(key.public_file));
  return key;
}

std::string sign_file(const SigningKey& key, const std::string& file, bool legacy, const std::string& trusted_comment) {
  const std::string sig = file + ".minisig";
  // With the old signature gone, the text read below can come from this run alone.
  unlink(sig.c_str());
  std::vector<std::string> argv = {MORVANE_TEST_MINISIGN, "-S", "-s", key.secret_file, "-m", file, "-x", sig,
                                   "-t", trusted_comment};
  // Position 2 is right behind "-S", ahead of the options that take values.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run_or_throw(argv, file + ".minisign.log");
  return read_file(sig);
}

FileServer::FileServer(const Options& options, const std::string& work_dir) : plain_(options.plain) {
  static int counter = 0;
  // Pid and counter give each server its own file, such as port-4711-2, so a port left by an
  // earlier server is not mistaken for this one's.
  const std::string port_file = work_dir + "/port-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  std::vector<std::string> argv = {MORVANE_TEST_PYTHON3, MORVANE_TEST_HTTPS_SERVER, "--root", options.root,
                                   "--port-file", port_file};
  if (options.plain) {
    argv.push_back("--plain");
  } else {
    argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
  }
  for (const auto& [path, location] : options.redirects) argv.insert(argv.end(), {"--redirect", path + "=" + location});
  for (const auto& path : options.chunked) argv.insert(argv.end(), {"--chunked", path});
  pid_ = spawn(argv, work_dir + "/server.log");
  if (pid_ < 0) return;
  // Waits until the port appears, the child ends or 60 seconds pass. In the last two cases port_
  // stays 0, which running() reports as false; nothing is thrown.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(port_file);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here, so its pid may be reused. Clearing it keeps the destructor
      // from signalling an unrelated process.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileServer::~FileServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // Reaps the child, so that it is gone before the caller removes the folder it serves.
    waitpid(pid_, &status, 0);
  }
}

std::string FileServer::url(std::string_view path) const {
  // The path is appended as it is and must begin with a slash.
  return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace updater_test
