#pragma once
// Pairs of Google Benchmark runs: each pair's benchmarks run as repetitions
// in a random interleaved order, and the i-th repetition of ours over the
// i-th of its floor gives one ratio. The reporter prints every pair as a
// line of print_pair: both medians, the ratios' min / median / max, and the
// goal with whether the median meets it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pairs.h"

namespace bench {

struct GoalPair {
  std::string label;
  std::string ours;   // benchmark run names
  std::string floor;
  double goal = 0;    // 0: a comparison line without a goal
};

class PairReporter : public benchmark::ConsoleReporter {
 public:
  PairReporter(std::string title, std::vector<GoalPair> pairs) : title_(std::move(title)), pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        times_[r.run_name.str()].push_back(r.GetAdjustedRealTime() * unit_ns(r.time_unit));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    print_header(title_.c_str());
    for (const GoalPair& p : pairs_) {
      const auto ours = times_.find(p.ours);
      const auto floor = times_.find(p.floor);
      if (ours == times_.end() || floor == times_.end()) {
        std::printf("  %-34s (not measured)\n", p.label.c_str());
        continue;
      }
      PairStats s;
      std::vector<double> ratios;
      const std::size_t n = std::min(ours->second.size(), floor->second.size());
      for (std::size_t i = 0; i < n; ++i) ratios.push_back(ours->second[i] / floor->second[i]);
      s.min = *std::min_element(ratios.begin(), ratios.end());
      s.max = *std::max_element(ratios.begin(), ratios.end());
      s.median = median_of(ratios);
      s.ours_ns = median_of(ours->second);
      s.floor_ns = median_of(floor->second);
      if (p.goal > 0) {
        print_pair(p.label, s, p.goal);
      } else {
        print_comparison(p.label, s);
      }
    }
  }

 private:
  static double unit_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1;
  }

  std::string title_;
  std::vector<GoalPair> pairs_;
  std::map<std::string, std::vector<double>> times_;
};

// Runs the benchmarks with `reporter`: five repetitions each, interleaved at
// random, unless the command line says otherwise.
inline int run_pairs(int argc, char** argv, PairReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char no_aggregates[] = "--benchmark_report_aggregates_only=false";
  bool has_repetitions = false;
  for (int i = 1; i < argc; ++i) has_repetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!has_repetitions) args.insert(args.begin() + 1, {repetitions, interleave, no_aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
