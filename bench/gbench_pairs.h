#pragma once
// Pairs of Google Benchmark runs: each pair's benchmarks run as repetitions
// in a random interleaved order, and each repetition of ours over the
// repetition of its floor that ran nearest to it in time (each used once)
// gives one ratio. The reporter prints every pair as a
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
        times_[r.run_name.str()].push_back(Timed{sequence_, r.GetAdjustedRealTime() * unit_ns(r.time_unit)});
      }
    }
    ++sequence_;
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
      const std::vector<double> ratios = neighbour_ratios(ours->second, floor->second);
      if (ratios.empty()) {
        std::printf("  %-34s (not measured)\n", p.label.c_str());
        continue;
      }
      s.min = *std::min_element(ratios.begin(), ratios.end());
      s.max = *std::max_element(ratios.begin(), ratios.end());
      s.median = median_of(ratios);
      s.ours_ns = median_of(times_of(ours->second));
      s.floor_ns = median_of(times_of(floor->second));
      if (p.goal > 0) {
        print_pair(p.label, s, p.goal);
      } else {
        print_comparison(p.label, s);
      }
    }
  }

 private:
  // One repetition: when it was reported among all runs, and its time.
  struct Timed {
    std::size_t sequence;
    double ns;
  };

  static std::vector<double> times_of(const std::vector<Timed>& runs) {
    std::vector<double> ns;
    for (const Timed& t : runs) ns.push_back(t.ns);
    return ns;
  }

  // Each repetition of ours, in turn, over the floor's repetition nearest to
  // it in the order of the runs that is not taken yet.
  static std::vector<double> neighbour_ratios(const std::vector<Timed>& ours, const std::vector<Timed>& floor) {
    std::vector<double> ratios;
    std::vector<bool> taken(floor.size(), false);
    for (const Timed& a : ours) {
      std::size_t best = floor.size();
      std::size_t best_gap = 0;
      for (std::size_t i = 0; i < floor.size(); ++i) {
        if (taken[i]) continue;
        const std::size_t gap = a.sequence > floor[i].sequence ? a.sequence - floor[i].sequence : floor[i].sequence - a.sequence;
        if (best == floor.size() || gap < best_gap) {
          best = i;
          best_gap = gap;
        }
      }
      if (best == floor.size()) break;
      taken[best] = true;
      ratios.push_back(a.ns / floor[best].ns);
    }
    return ratios;
  }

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
  std::map<std::string, std::vector<Timed>> times_;
  std::size_t sequence_ = 0;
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
