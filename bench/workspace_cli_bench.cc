// A run of the workspace CLI program through the runner against the same
// program and scenario started with bare posix_spawn, both pipes read to
// their end and waitpid, in one run. Also the whole status read (run and
// parse). At the end, the runner's time over the bare start.
//
// First, the readers of the program's answers (the status, the approvals
// listing, the connector's lines) against a plain document parse of the
// same bytes by the JSON library, in alternating rounds.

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

#include <nlohmann/json.hpp>

#include "bench/pairs.h"
#include "platform/process.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"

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

// A valid status answer with `endpoints` endpoints and as many plugins, the
// plugin paths grown until the text is about `size` bytes.
std::string status_answer(std::size_t endpoints, std::size_t size) {
  std::string head = R"({"ok":true,"data":{"version":1,"id":"ws-bench","name":"bench \"w\" 工作区",)"
                     R"("root":"/home/b/work","allowed_capabilities":["mcp.call","pi.prompt"],"linked":true,)";
  std::string list, plugins;
  for (std::size_t i = 0; i < endpoints; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) list += ",";
    list += R"({"name":"endpoint-)" + n + R"(","model":"model-)" + n + R"(","base_url":"https://api)" + n +
            R"(.example:8443/v1","api_key_env":"MORVANE_KEY_)" + n + R"("})";
  }
  std::string tail = R"(],"mcp_servers":{"files":{"command":"x"},"web":{}},)"
                     R"("runtime_auth":{"pi":{"mode":"oauth-env","model":"m","configured":true},)"
                     R"("codex":{"mode":"host-file","configured":false}}}})";
  const std::size_t fixed = head.size() + list.size() + tail.size() + 32;
  const std::size_t per_plugin = endpoints == 0 || size <= fixed ? 16 : (size - fixed) / endpoints;
  for (std::size_t i = 0; i < endpoints; ++i) {
    const std::string n = std::to_string(i);
    std::string path = "/opt/plugins/p" + n + "/";
    if (path.size() + 3 < per_plugin) path.append(per_plugin - path.size() - 3, 'x');
    if (i > 0) plugins += ",";
    plugins += "\"" + path + "\"";
  }
  return head + R"("endpoints":[)" + list + R"(],"plugins":[)" + plugins + tail;
}

// A valid listing of `count` approvals whose inputs hold about `input_bytes`
// of text each.
std::string approvals_answer(std::size_t count, std::size_t input_bytes) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    char id[40], session[40];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i + 1);
    std::snprintf(session, sizeof session, "%08zx-1111-4111-9111-111111111111", i + 1);
    if (i > 0) list += ",";
    list += std::string(R"({"id":")") + id + R"(","runtime":"codex","session_id":")" + session +
            R"(","expires_at":"2026-12-17T05:00:00Z","kind":"shell.exec","tool":"bash","input":{"argv":["ls","-l"],)" +
            R"("cwd":"/home/b/work","env":{"A":"1"},"timeout":30,"note":")" + std::string(input_bytes, 'n') + R"("}})";
  }
  return R"({"ok":true,"data":{"approvals":[)" + list + "]}}";
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench input refused: %s\n", what);
    std::exit(1);
  }
}

void reader_pairs() {
  const int rounds = 15;
  bench::print_header("readers of the program's answers against a plain JSON document parse of the same bytes");
  const auto floor_of = [](const std::string& text) {
    return [&text] {
      auto doc = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(doc);
    };
  };

  struct StatusCase {
    const char* label;
    std::string text;
    int iterations;
  };
  const StatusCase statuses[] = {
      {"status 1 KiB (4 endpoints)", status_answer(4, 1024), 4000},
      {"status 64 KiB (128 endpoints)", status_answer(128, 65000), 60},
  };
  for (const StatusCase& c : statuses) {
    require(c.text.size() <= workspace_cli::kMaxStdoutBytes, "status too long");
    require(workspace_cli::read_workspace_status(true, c.text, workspace_cli::kStatusFailed).ok(), c.label);
    const auto ours = [&c] {
      auto got = workspace_cli::read_workspace_status(true, c.text, workspace_cli::kStatusFailed);
      benchmark::DoNotOptimize(got);
    };
    bench::print_pair(c.label, bench::run_pair(ours, floor_of(c.text), rounds, c.iterations), 1.30);
  }

  const StatusCase listings[] = {
      {"approvals 1 KiB (2 records)", approvals_answer(2, 150), 4000},
      {"approvals 64 KiB (32 records)", approvals_answer(32, 1700), 60},
  };
  for (const StatusCase& c : listings) {
    require(c.text.size() <= workspace_cli::kApprovalsOutputLimit, "listing too long");
    require(workspace_cli::read_approval_listing(true, c.text).ok(), c.label);
    const auto ours = [&c] {
      auto got = workspace_cli::read_approval_listing(true, c.text);
      benchmark::DoNotOptimize(got);
    };
    bench::print_pair(c.label, bench::run_pair(ours, floor_of(c.text), rounds, c.iterations), 1.30);
  }

  // The lines the connector prints, each read on its own.
  const std::vector<std::string> lines = {
      R"({"ok":true,"data":{"event":"connected"}})",
      R"({"ok":true,"data":{"event":"message","session":"s-1","text":"a line of progress from the connector"}})",
      R"({"ok":false,"error":{"id":"workspace_not_linked","message":"the workspace is not linked"}})",
      R"({"ok":true,"data":{"stopped":true}})",
  };
  std::string all;
  for (const std::string& l : lines) all += l;
  const auto ours_lines = [&lines] {
    for (const std::string& l : lines) {
      auto got = workspace_cli::classify_connector_line(l);
      benchmark::DoNotOptimize(got);
    }
  };
  const auto floor_lines = [&lines] {
    for (const std::string& l : lines) {
      auto doc = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(doc);
    }
  };
  bench::print_pair("connector lines (" + std::to_string(all.size()) + " B in 4)",
                    bench::run_pair(ours_lines, floor_lines, rounds, 20000), 1.30);
  std::string long_line = R"({"ok":false,"error":{"id":"workspace_config_unavailable","message":")" +
                          std::string(4000, 'm') + R"("}})";
  require(long_line.size() <= workspace_cli::kConnectorLineLimit, "line too long");
  const auto ours_long = [&long_line] {
    auto got = workspace_cli::classify_connector_line(long_line);
    benchmark::DoNotOptimize(got);
  };
  bench::print_pair("connector line 4 KiB", bench::run_pair(ours_long, floor_of(long_line), rounds, 4000), 1.30);
  std::printf("\n");
}

BENCHMARK(cli_run_64k)->Name("cli_run_64k")->UseRealTime();
BENCHMARK(raw_run_64k)->Name("raw_run_64k")->UseRealTime();
BENCHMARK(spawner_run_64k)->Name("spawner_run_64k")->UseRealTime();
BENCHMARK(cli_status_64k)->Name("cli_status_64k")->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto& [sum, n] = times_[r.run_name.function_name];  // repetitions averaged
      sum += r.GetAdjustedRealTime();
      ++n;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto cli = times_.find("cli_run_64k");
    const auto raw = times_.find("raw_run_64k");
    const auto status = times_.find("cli_status_64k");
    if (cli == times_.end() || raw == times_.end()) return;
    const auto mean = [](const std::pair<double, int>& t) { return t.first / t.second; };
    std::printf("\nrunner / bare posix_spawn (goal <= 1.1)\n  %-24s %.3f\n", "cli_run_64k", mean(cli->second) / mean(raw->second));
    if (const auto spawner = times_.find("spawner_run_64k"); spawner != times_.end()) {
      std::printf("  %-24s %.3f (the shared spawner, one thread)\n", "spawner_run_64k",
                  mean(spawner->second) / mean(raw->second));
    }
    if (status != times_.end()) {
      std::printf("  %-24s %.3f (whole status read with the parse)\n", "cli_status_64k",
                  mean(status->second) / mean(raw->second));
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  reader_pairs();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete &folder();
  return 0;
}
