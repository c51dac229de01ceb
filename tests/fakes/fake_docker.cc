// A stand-in for the Docker command-line program, steered by a scenario
// folder named in FAKE_DOCKER_DIR.
//
// Each command line maps to a key: the first argument, with the second for
// "image" and "network", and "_gateway" or "_controller" for the image that
// an inspection or pull names ("version", "image_inspect_gateway",
// "pull_controller", "network_inspect", "network_create", "network_connect",
// "rm", "run", ...). Files <key>.<what> in the folder steer that line:
//   exit       exit code (default 0)
//   stdout     bytes written to standard output
//   stderr     bytes written to standard error
//   flood      a byte count written to both outputs, interleaved
//   delay_ms   a pause before the outcome
//   hang       present: wait until <key>.release exists
//   signal     a signal number the program kills itself with at the end
//   leak       for "run": the gateway inherits standard output and error
//   dump_env   present: the whole environment is recorded
//   read_stdin present: standard input is read to its end first and its
//              byte count written to <key>.stdin_bytes
// Every run appends one record to calls.log, written with one write() before
// any pause: the working directory, each argument byte for byte (hex), and
// for each of the three secret variables the number of entries and the first
// value. A successful "run" starts fake_gateway.py on the host port of
// --publish with the HMAC secret it got, and writes gateway.pid; "rm" ends a
// gateway it started and waits until it is gone.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string g_dir;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool read_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

long read_number(const std::string& path, long fallback) {
  std::string text;
  if (!read_file(path, text)) return fallback;
  return std::strtol(text.c_str(), nullptr, 10);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string key_of(const std::vector<std::string>& args) {
  if (args.empty()) return "none";
  std::string key = args[0];
  if ((args[0] == "image" || args[0] == "network") && args.size() > 1) key += "_" + args[1];
  if (key == "image_inspect" || key == "pull") {
    const std::string& ref = args.back();
    if (ref.find("/morvane-local-gateway@") != std::string::npos) key += "_gateway";
    if (ref.find("/morvane-sandbox-controller@") != std::string::npos) key += "_controller";
  }
  return key;
}

void record(const std::vector<std::string>& args, bool dump_env) {
  std::string rec = "call " + std::to_string(getpid()) + "\n";
  char cwd[4096];
  rec += "cwd " + hex(getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
  for (const auto& a : args) rec += "arg " + hex(a) + "\n";
  for (const char* name : {"SANDBOX_SESSION_TOKEN", "SANDBOX_GATEWAY_HMAC_SECRET", "NEWAPI_API_KEY"}) {
    const std::string prefix = std::string(name) + "=";
    int count = 0;
    std::string first;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) {
        if (count == 0) first = *e + prefix.size();
        ++count;
      }
    }
    rec += "env " + std::string(name) + " " + std::to_string(count) + " " + hex(first) + "\n";
  }
  if (dump_env) {
    for (char** e = environ; *e != nullptr; ++e) rec += "envp " + hex(*e) + "\n";
  }
  rec += "end\n";
  int fd = open((g_dir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_all(fd, rec);
    close(fd);
  }
}

std::string first_env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Ends the gateway named in gateway.pid and waits until its lock is free,
// that is until the process and its listening socket are gone.
void stop_gateway() {
  const std::string pid_file = g_dir + "/gateway.pid";
  long pid = read_number(pid_file, 0);
  if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
  unlink(pid_file.c_str());
  int fd = open((g_dir + "/gateway.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (int i = 0; i < 500 && flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  flock(fd, LOCK_UN);
  close(fd);
}

void start_gateway(const std::vector<std::string>& args, bool leak) {
  std::string port;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--publish") {
      const std::string& p = args[i + 1];  // 127.0.0.1:<host port>:<inner port>
      size_t a = p.find(':');
      size_t b = p.find(':', a + 1);
      if (a != std::string::npos && b != std::string::npos) port = p.substr(a + 1, b - a - 1);
    }
  }
  const std::string secret = first_env("SANDBOX_GATEWAY_HMAC_SECRET");
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    if (!leak) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const std::string pid_text = std::to_string(getpid());
    int pf = open((g_dir + "/gateway.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (pf >= 0) {
      write_all(pf, pid_text);
      close(pf);
    }
    setenv("FAKE_GATEWAY_HMAC_SECRET", secret.c_str(), 1);
    const std::string script = FAKE_GATEWAY_SCRIPT;
    execl(FAKE_GATEWAY_PYTHON, FAKE_GATEWAY_PYTHON, script.c_str(), "--port", port.c_str(), "--dir", g_dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // gateway.pid is written by the gateway's own process before it execs.
  for (int i = 0; i < 200 && !exists(g_dir + "/gateway.pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("FAKE_DOCKER_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fputs("fake docker: FAKE_DOCKER_DIR is not set\n", stderr);
    return 125;
  }
  g_dir = dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string key = key_of(args);
  const std::string base = g_dir + "/" + key + ".";
  record(args, exists(base + "dump_env"));

  if (exists(base + "read_stdin")) {
    long total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      total += n;
    }
    const std::string text = std::to_string(total);
    int fd = open((base + "stdin_bytes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, text);
      close(fd);
    }
  }

  const long delay = read_number(base + "delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (exists(base + "hang")) {
    while (!exists(base + "release")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string out, err;
  if (read_file(base + "stdout", out)) write_all(1, out);
  if (read_file(base + "stderr", err)) write_all(2, err);
  const long flood = read_number(base + "flood", 0);
  if (flood > 0) {
    const std::string chunk(65536, 'x');
    for (long done = 0; done < flood; done += static_cast<long>(chunk.size())) {
      const size_t n = static_cast<size_t>(std::min<long>(flood - done, static_cast<long>(chunk.size())));
      write_all(1, std::string_view(chunk).substr(0, n));
      write_all(2, std::string_view(chunk).substr(0, n));
    }
  }

  const int code = static_cast<int>(read_number(base + "exit", 0));
  if (args.size() >= 1 && args[0] == "rm") stop_gateway();
  if (args.size() >= 1 && args[0] == "run" && code == 0) start_gateway(args, exists(base + "leak"));

  const long sig = read_number(base + "signal", 0);
  if (sig > 0) {
    signal(static_cast<int>(sig), SIG_DFL);
    raise(static_cast<int>(sig));
  }
  return code;
}
