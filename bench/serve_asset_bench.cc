// Serving the entry page against a bare Brotli decode of the same stored
// bytes, in one run; prints the ratio of the fastest repetitions, which a
// busy machine disturbs least (goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/csp.h"
#include "platform/asset_server.h"

namespace {

const config::EmbeddedAssets& dist() {
  static const config::EmbeddedAssets assets = config::embedded_dist_assets();
  return assets;
}

void BM_ServeIndex(benchmark::State& state) {
  const std::function<uint64_t()> random = platform::random_u64;
  for (auto _ : state) {
    auto served = platform::serve_asset(dist(), config::kProductionCsp, "/", random);
    benchmark::DoNotOptimize(served);
  }
}
constexpr int kRepetitions = 10;

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ServeIndex)->Repetitions(kRepetitions)->ComputeStatistics("min", fastest)->DisplayAggregatesOnly();

void BM_DecodeIndex(benchmark::State& state) {
  const std::string_view stored = *dist().asset_lookup("/index.html");
  for (auto _ : state) {
    auto body = config::brotli_decode(stored);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_DecodeIndex)->Repetitions(kRepetitions)->ComputeStatistics("min", fastest)->DisplayAggregatesOnly();

// Console output as usual, and the fastest repetition of each benchmark kept.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!dist().asset_lookup("/index.html")) {
    std::fprintf(stderr, "the dist table has no /index.html\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& t = reporter.times();
  const auto serve = t.find("BM_ServeIndex");
  const auto decode = t.find("BM_DecodeIndex");
  if (serve != t.end() && decode != t.end() && decode->second > 0) {
    std::printf("serve_asset / bare decode: %.2fx (goal <= 1.50x)\n", serve->second / decode->second);
  }
  return 0;
}
