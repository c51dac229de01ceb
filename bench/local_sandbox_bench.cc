// One Docker line through the runner against the same fake docker started
// with a bare posix_spawn, both pipes read and waitpid; the status probe
// against three such bare runs plus one plain libcurl GET of the fake
// gateway's /readyz. Both alternated in one run. Then 64 concurrent status
// calls against a slow fake docker, which share one probe, against that one
// probe alone.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bare_run.h"
#include "local_sandbox/docker.h"
#include "local_sandbox/status_slot.h"
#include "local_sandbox/steps.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "pairs.h"
#include "test_support.h"
#include "gbench_pairs.h"

namespace {

using namespace local_sandbox;

// Holds two setups, one answering at once and one slowed down, which share a single gateway. The
// members are declared below the constructor but are already built when its body runs, so the
// scenario folders can be used there.
struct Fixture {
  Fixture() {
    platform::ignore_sigpipe();
    // PATH names only the fake's folder, so a docker installed on the machine is not found through
    // it. The bare runs take this same list as their whole environment.
    options.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario.dir().string()};
    options.gateway_port = sandbox_test::free_port();
    scenario.start_gateway(options.gateway_port);
    slow.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + slow_scenario.dir().string()};
    // Only the first scenario starts a gateway, so the slow options must point at its port.
    slow.gateway_port = options.gateway_port;
    // The delay keeps a probe running long enough for the 64 calls of shared_slow_probes to arrive
    // while it is under way.
    slow_scenario.set("version", "delay_ms", "200");
  }
  sandbox_test::Scenario scenario;
  sandbox_test::Scenario slow_scenario;
  SandboxOptions options;
  SandboxOptions slow;
};

// Built on first use and kept on the heap, so no static destructor removes it. main deletes it at
// the end, and nothing may call this function after that.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "local_sandbox_bench: %s\n", what);
  std::exit(1);
}

// The bare start of the fake docker with one line's arguments.
bench::BareRun bare_line(const Fixture& f, const DockerLine& line) {
  // The program is a full path, as posix_spawn does not search PATH, while argv[0] stays the plain
  // name. The environment is an optional that must hold a value; the Fixture constructor sets it.
  bench::BareRun run;
  run.program = std::string(FAKE_DOCKER_BIN_DIR) + "/docker";
  run.argv = {"docker"};
  run.argv.insert(run.argv.end(), line.args.begin(), line.args.end());
  run.envp = *f.options.docker.environment;
  return run;
}

void print_pairs() {
  Fixture& f = fixture();
  const int rounds = 15;
  bench::print_header("Docker lines against a bare posix_spawn + poll + waitpid");
  const bench::BareRun version = bare_line(f, version_line());
  // One untimed run first, so a broken setup ends the program before any round is measured.
  if (bench::bare_run(version) < 0) fail("the bare version line failed");
  bench::print_pair("Docker line (version)",
                    bench::run_pair(
                        [&] {
                          // The line is built anew in each timed call, whereas the floor reuses a
                          // prepared BareRun, so building it counts towards the runner's side.
                          if (!run_docker(version_line(), f.options.docker).ok()) fail("a version line failed");
                        },
                        [&] {
                          if (bench::bare_run(version) < 0) fail("a bare version line failed");
                        },
                        rounds, 40),
                    1.10);

  const std::vector<bench::BareRun> lines = {version, bare_line(f, image_inspect_line(Image::kGateway)),
                                             bare_line(f, image_inspect_line(Image::kController))};
  const std::string url = "http://127.0.0.1:" + std::to_string(f.options.gateway_port) + "/readyz";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The three lines run one after another, then the GET. A new curl handle for each call means a
  // new connection every time, with no reuse from earlier rounds.
  const auto floor = [&] {
    for (const bench::BareRun& line : lines) {
      if (bench::bare_run(line) < 0) fail("a bare line failed");
    }
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning the full size tells curl that the body was consumed; a
    // smaller number would abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (curl_easy_perform(c) != CURLE_OK) fail("the GET failed");
    curl_easy_cleanup(c);
  };
  const auto probe = [&] {
    SandboxStatus s = probe_status(f.options);
    // All three flags are required, because a probe that gave up early would do less work than the
    // floor and look too fast.
    if (!s.docker || !s.images || !s.running) fail("the probe did not see everything");
  };
  bench::print_pair("status probe (3 lines and a GET)", bench::run_pair(probe, floor, rounds, 10), 1.10);
}

// One status probe against the slow fake docker.
void one_slow_probe(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(probe_status(f.slow));
}

// 64 calls at once through the shared slot.
void shared_slow_probes(benchmark::State& state) {
  Fixture& f = fixture();
  // The runtime and the slot are made outside the loop, so their setup is not timed.
  platform::Runtime runtime;
  StatusProbeSlot slot(runtime);
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    for (int i = 0; i < 64; ++i) {
      slot.join([&f] { return probe_status(f.slow); })
          ->on_complete([&](std::optional<platform::InvokeAnswer>) {
            // Notifying under the lock matters, as mu and cv belong to one iteration: the waiter
            // cannot return and destroy cv while a callback is still using it.
            std::lock_guard<std::mutex> l(mu);
            ++answered;
            cv.notify_one();
          });
    }
    std::unique_lock<std::mutex> l(mu);
    // The predicate also covers the case where all 64 answers came in before the wait began.
    cv.wait(l, [&] { return answered == 64; });
  }
}

// The fixed count becomes part of the run name, as in "one_slow_probe/iterations:5". The names
// given to the reporter in main must change with it, or the pair is printed as not measured.
BENCHMARK(one_slow_probe)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(shared_slow_probes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  bench::PairReporter reporter("status calls sharing one slow probe", {
      {"64 shared calls / one probe", "shared_slow_probes/iterations:5", "one_slow_probe/iterations:5", 1.1},
  });
  // These pairs run before Google Benchmark reads the arguments, so its filter and repetition
  // flags do not affect them.
  print_pairs();
  const int rc = bench::run_pairs(argc, argv, reporter);
  delete &fixture();
  return rc;
}
