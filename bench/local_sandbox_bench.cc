// The status probe against its floor, in one run: three bare spawns of the
// fake docker plus one plain libcurl GET of the fake gateway's /readyz
// (goal: probe / floor <= 1.1). Then 64 concurrent status calls against a
// slow fake docker, which share one probe, against that one probe alone.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local_sandbox/status_slot.h"
#include "local_sandbox/steps.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "test_support.h"
#include "gbench_pairs.h"

namespace {

using namespace local_sandbox;

struct Fixture {
  Fixture() {
    platform::ignore_sigpipe();
    options.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario.dir().string()};
    options.gateway_port = sandbox_test::free_port();
    scenario.start_gateway(options.gateway_port);
    slow.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + slow_scenario.dir().string()};
    slow.gateway_port = options.gateway_port;
    slow_scenario.set("version", "delay_ms", "200");
  }
  sandbox_test::Scenario scenario;
  sandbox_test::Scenario slow_scenario;
  SandboxOptions options;
  SandboxOptions slow;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void status_probe(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    SandboxStatus s = probe_status(f.options);
    if (!s.docker || !s.images || !s.running) state.SkipWithError("the probe did not see everything");
  }
}

void spawn_floor(benchmark::State& state) {
  Fixture& f = fixture();
  platform::SpawnOptions spawn;
  spawn.program = std::string(FAKE_DOCKER_BIN_DIR) + "/docker";
  spawn.envp = *f.options.docker.environment;
  spawn.output = platform::SpawnOptions::Output::kNull;
  spawn.error = platform::SpawnOptions::Output::kNull;
  const std::vector<std::vector<std::string>> lines = {
      version_line().args, image_inspect_line(Image::kGateway).args, image_inspect_line(Image::kController).args};
  const std::string url = "http://127.0.0.1:" + std::to_string(f.options.gateway_port) + "/readyz";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    for (const auto& args : lines) {
      spawn.argv = {"docker"};
      spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
      auto child = platform::spawn(spawn);
      if (!child.ok() || !child->wait().success()) state.SkipWithError("spawn failed");
    }
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("GET failed");
    curl_easy_cleanup(c);
  }
}

// One status probe against the slow fake docker.
void one_slow_probe(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(probe_status(f.slow));
}

// 64 calls at once through the shared slot.
void shared_slow_probes(benchmark::State& state) {
  Fixture& f = fixture();
  platform::Runtime runtime;
  StatusProbeSlot slot(runtime);
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    for (int i = 0; i < 64; ++i) {
      slot.join([&f] { return probe_status(f.slow); })
          ->on_complete([&](std::optional<platform::InvokeAnswer>) {
            std::lock_guard<std::mutex> l(mu);
            ++answered;
            cv.notify_one();
          });
    }
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return answered == 64; });
  }
}

BENCHMARK(status_probe)->Unit(benchmark::kMillisecond);
BENCHMARK(spawn_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(one_slow_probe)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(shared_slow_probes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  bench::PairReporter reporter("sandbox status against a bare spawn of the same program", {
      {"status probe / spawn floor", "status_probe", "spawn_floor", 1.1},
      {"64 shared calls / one probe", "shared_slow_probes/iterations:5", "one_slow_probe/iterations:5", 1.1},
  });
  const int rc = bench::run_pairs(argc, argv, reporter);
  delete &fixture();
  return rc;
}
