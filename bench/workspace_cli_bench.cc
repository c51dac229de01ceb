// A run of the workspace CLI program through the runner against the same
// program and scenario started with bare posix_spawn, both pipes read to
// their end and waitpid, in one run. Also the whole status read (run and
// parse). At the end, the runner's time over the bare start.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "gbench_pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr char kStatusAnswer[] =
    R"({"ok":true,"data":{"version":1,"id":"ws","name":"bench","root":"/home/b/work","linked":true,)"
    R"("endpoints":[{"name":"main","model":"m","base_url":"https://api.example/v1","api_key_env":"K"}],)"
    R"("plugins":["/opt/p/a"],"mcp_servers":{"s":{}},"runtime_auth":{"pi":{"mode":"oauth-env","configured":true}}}})";

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "workspace_cli_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    fs::create_directories(root / "client");
    fs::create_directories(root / "bytes");
    fs::create_directories(root / "status");
    fs::copy_file(FAKE_MORVANE_PATH, root / "client" / "morvane");
    std::ofstream(root / "bytes" / "fake-scenario.txt") << "stdout_size=65536\n";
    std::ofstream(root / "status" / "answer.json") << kStatusAnswer;
    std::ofstream(root / "status" / "fake-scenario.txt") << "stdout_file=answer.json\nstdout_pad=65536\n";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path exe() const { return root / "client" / "morvane"; }
};

Folder& folder() {
  static Folder* f = new Folder();  // removed explicitly at the end of main
  return *f;
}

void cli_run_64k(benchmark::State& state) {
  const Folder& f = folder();
  for (auto _ : state) {
    workspace_cli::CliCommand command = workspace_cli::workspace_cli_command(f.exe(), f.root / "bytes");
    command.args.push_back("workspace");
    command.args.push_back("status");
    auto out = workspace_cli::run_workspace_cli(command, nullptr, std::nullopt);
    if (!out.ok() || out->stdout_bytes.size() != 65536) state.SkipWithError("run failed");
  }
}

// The same start without the runner: one thread, poll over both pipes.
void raw_run_64k(benchmark::State& state) {
  const Folder& f = folder();
  const std::string exe = f.exe().string();
  const std::string config = (f.root / "bytes").string();
  const std::string cwd = f.exe().parent_path().string();
  for (auto _ : state) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {exe, "--config-dir", config, "workspace", "status"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    std::string bytes;
    char buf[16384];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      poll(fds, 2, -1);
      for (pollfd& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        const ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
          if (p.fd == out[0]) bytes.append(buf, static_cast<size_t>(n));
        } else {
          close(p.fd);
          p.fd = -1;
          --open_fds;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (bytes.size() != 65536) state.SkipWithError("short output");
  }
}

// The shared spawner with one thread polling both pipes: what the runner
// adds beyond its spawner.
void spawner_run_64k(benchmark::State& state) {
  const Folder& f = folder();
  platform::SpawnOptions o;
  o.program = f.exe();
  o.argv = {f.exe().string(), "--config-dir", (f.root / "bytes").string(), "workspace", "status"};
  o.cwd = f.exe().parent_path();
  for (auto _ : state) {
    auto child = platform::spawn(o);
    if (!child.ok()) {
      state.SkipWithError("spawn failed");
      break;
    }
    platform::UniqueFd out = child->take_stdout();
    platform::UniqueFd err = child->take_stderr();
    std::string bytes;
    char buf[16384];
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      poll(fds, 2, -1);
      for (pollfd& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        const ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
          if (p.fd == out.get()) bytes.append(buf, static_cast<size_t>(n));
        } else {
          p.fd = -1;
          --open_fds;
        }
      }
    }
    (void)child->wait();
    if (bytes.size() != 65536) state.SkipWithError("short output");
  }
}

void cli_status_64k(benchmark::State& state) {
  const Folder& f = folder();
  workspace_cli::WorkspaceCli cli;
  cli.executable = f.exe();
  cli.config_dir = f.root / "status";
  for (auto _ : state) {
    auto status = workspace_cli::status_blocking(cli);
    if (!status.ok()) state.SkipWithError(status.error().c_str());
  }
}

BENCHMARK(cli_run_64k)->Name("cli_run_64k")->UseRealTime();
BENCHMARK(raw_run_64k)->Name("raw_run_64k")->UseRealTime();
BENCHMARK(spawner_run_64k)->Name("spawner_run_64k")->UseRealTime();
BENCHMARK(cli_status_64k)->Name("cli_status_64k")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::PairReporter reporter("the CLI runner against a bare posix_spawn of the same program", {
      {"runner 64 KiB / bare posix_spawn", "cli_run_64k/real_time", "raw_run_64k/real_time", 1.1},
      {"spawner 64 KiB / bare posix_spawn", "spawner_run_64k/real_time", "raw_run_64k/real_time", 0},
      {"status read 64 KiB / bare spawn", "cli_status_64k/real_time", "raw_run_64k/real_time", 0},
  });
  const int rc = bench::run_pairs(argc, argv, reporter);
  delete &folder();
  return rc;
}
