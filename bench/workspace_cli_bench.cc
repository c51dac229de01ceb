// Runs of the workspace CLI program through the runner against the same
// program and scenario started with a bare posix_spawn, both pipes read to
// their end and waitpid, alternated in one run: a short answer, 64 KiB of
// output, the shared spawner alone, and the whole status read (run and
// parse). Then the short run and the spawner again in a process shaped like
// the client's UI process (150 MiB touched, 20 idle threads), where a start
// that copies the process would show. A word on the command line runs only
// the pairs whose label holds it.

#include <poll.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_run.h"
#include "pairs.h"
#include "platform/process.h"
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
    fs::create_directories(root / "line");
    fs::create_directories(root / "bytes");
    fs::create_directories(root / "status");
    fs::copy_file(FAKE_MORVANE_PATH, root / "client" / "morvane");
    std::ofstream(root / "line" / "fake-scenario.txt") << "stdout={\"ok\":true}\\n\n";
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

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "workspace_cli_bench: %s\n", what);
  std::exit(1);
}

// "workspace status" of the fake program with the scenario of `folder`.
bench::BareRun bare_status(const Folder& f, const char* folder) {
  bench::BareRun run;
  run.program = f.exe().string();
  run.argv = {f.exe().string(), "--config-dir", (f.root / folder).string(), "workspace", "status"};
  run.cwd = f.exe().parent_path().string();
  return run;
}

std::size_t runner_status(const Folder& f, const char* folder) {
  workspace_cli::CliCommand command = workspace_cli::workspace_cli_command(f.exe(), f.root / folder);
  command.args.push_back("workspace");
  command.args.push_back("status");
  auto out = workspace_cli::run_workspace_cli(command, nullptr, std::nullopt);
  if (!out.ok() || !out->exit_ok) fail("a run failed");
  return out->stdout_bytes.size();
}

// The shared spawner with one thread polling both pipes: what the runner
// adds beyond its spawner.
std::size_t spawner_status(const Folder& f, const char* folder) {
  platform::SpawnOptions o;
  o.program = f.exe();
  o.argv = {f.exe().string(), "--config-dir", (f.root / folder).string(), "workspace", "status"};
  o.cwd = f.exe().parent_path();
  auto child = platform::spawn(o);
  if (!child.ok()) fail("a spawn failed");
  platform::UniqueFd out = child->take_stdout();
  platform::UniqueFd err = child->take_stderr();
  const std::size_t bytes = bench::drain_pipes(out.get(), err.get()).size();
  if (!child->wait().success()) fail("a spawned run failed");
  return bytes;
}

// Memory touched and threads that wait, as the UI process has them; the
// threads end with the object.
class UiShape {
 public:
  UiShape() : memory_(150u << 20) {
    std::memset(memory_.data(), 1, memory_.size());
    for (int i = 0; i < 20; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return done_; });
      });
    }
  }
  ~UiShape() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::vector<char> memory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

volatile std::size_t g_sink;

Folder& folder() {
  static Folder* f = new Folder();  // removed explicitly at the end of main
  return *f;
}

void expect_bytes(long got, long want) {
  if (got != want) fail("the floor's run failed or was short");
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) only = argv[i];
  }
  const auto wanted = [&only](const char* label) { return only.empty() || std::strstr(label, only.c_str()); };
  const int rounds = 15;
  const auto pair = [&](const char* label, auto ours, auto floor, int iterations) {
    if (wanted(label)) bench::print_pair(label, bench::run_pair(ours, floor, rounds, iterations), 1.10);
  };
  const Folder& f = folder();
  const bench::BareRun line = bare_status(f, "line");
  const bench::BareRun bytes = bare_status(f, "bytes");
  const bench::BareRun status = bare_status(f, "status");
  const long line_size = bench::bare_run(line);
  if (line_size <= 0) fail("the short run answered nothing");

  // The runner reads each pipe in a thread of its own: its floor starts the
  // same two threads; the bare run reading both in one is a comparison line.
  const auto compare = [&](const char* label, auto ours, auto floor, int iterations) {
    if (wanted(label)) bench::print_comparison(label, bench::run_pair(ours, floor, rounds, iterations));
  };
  bench::print_header("workspace CLI runs against a bare posix_spawn + poll + waitpid (two pipe threads)");
  pair("CLI run, short answer", [&] { g_sink = runner_status(f, "line"); },
       [&] { expect_bytes(bench::bare_run_two_threads(line), line_size); }, 40);
  compare("CLI run, short, vs one-thread bare", [&] { g_sink = runner_status(f, "line"); },
          [&] { expect_bytes(bench::bare_run(line), line_size); }, 40);
  pair("CLI run, 64 KiB", [&] { g_sink = runner_status(f, "bytes"); },
       [&] { expect_bytes(bench::bare_run_two_threads(bytes), 65536); }, 40);
  compare("CLI run, 64 KiB, vs one-thread bare", [&] { g_sink = runner_status(f, "bytes"); },
          [&] { expect_bytes(bench::bare_run(bytes), 65536); }, 40);
  pair("spawner alone, 64 KiB", [&] { g_sink = spawner_status(f, "bytes"); },
       [&] { expect_bytes(bench::bare_run(bytes), 65536); }, 40);
  workspace_cli::WorkspaceCli cli;
  cli.executable = f.exe();
  cli.config_dir = f.root / "status";
  pair(
      "status read (run and parse), 64 KiB",
      [&] {
        if (!workspace_cli::status_blocking(cli).ok()) fail("a status read failed");
      },
      [&] { expect_bytes(bench::bare_run_two_threads(status), 65536); }, 40);
  if (wanted("CLI run, short, UI-sized process") || wanted("spawner alone, 64 KiB, UI-sized")) {
    UiShape shape;
    pair("CLI run, short, UI-sized process", [&] { g_sink = runner_status(f, "line"); },
         [&] { expect_bytes(bench::bare_run_two_threads(line), line_size); }, 20);
    pair("spawner alone, 64 KiB, UI-sized", [&] { g_sink = spawner_status(f, "bytes"); },
         [&] { expect_bytes(bench::bare_run(bytes), 65536); }, 20);
  }
  delete &folder();
  return 0;
}
