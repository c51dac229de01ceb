#pragma once
// Paired measurement: our code and its floor (the same work without our own
// cost) run alternately in one process, round after round, and each round
// gives one ratio ours / floor. The spread of those ratios is what is
// reported, so a noisy machine shows as a wide range rather than a wrong
// number.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct PairStats {
  double min = 0;
  double median = 0;
  double max = 0;
  double ours_ns = 0;   // median time of one call of ours
  double floor_ns = 0;  // median time of one call of the floor
};

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `iterations` calls of `fn`, in nanoseconds per call.
template <class F>
double time_per_call(F& fn, int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) fn();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / iterations;
}

// `rounds` alternated rounds of `iterations` calls each; the floor goes
// first in every other round so that neither side always runs warm.
template <class Ours, class Floor>
PairStats run_pair(Ours ours, Floor floor, int rounds, int iterations) {
  time_per_call(ours, std::max(1, iterations / 4));  // warm-up of both
  time_per_call(floor, std::max(1, iterations / 4));
  std::vector<double> ratios, ours_t, floor_t;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = time_per_call(ours, iterations);
      b = time_per_call(floor, iterations);
    } else {
      b = time_per_call(floor, iterations);
      a = time_per_call(ours, iterations);
    }
    ratios.push_back(a / b);
    ours_t.push_back(a);
    floor_t.push_back(b);
  }
  PairStats s;
  s.min = *std::min_element(ratios.begin(), ratios.end());
  s.max = *std::max_element(ratios.begin(), ratios.end());
  s.median = median_of(ratios);
  s.ours_ns = median_of(ours_t);
  s.floor_ns = median_of(floor_t);
  return s;
}

inline void print_header(const char* title) {
  std::printf("%s\n  %-34s %10s %10s  %-7s %-7s %-7s  %s\n", title, "pair", "ours", "floor", "min", "median",
              "max", "goal");
}

inline std::string format_ns(double ns) {
  char buf[32];
  if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  }
  return buf;
}

// One line: the pair, both medians, the ratio's min / median / max, and
// the goal with whether the median meets it.
inline void print_pair(const std::string& name, const PairStats& s, double goal) {
  std::printf("  %-34s %10s %10s  %-7.3f %-7.3f %-7.3f  <= %.2f %s\n", name.c_str(), format_ns(s.ours_ns).c_str(),
              format_ns(s.floor_ns).c_str(), s.min, s.median, s.max, goal, s.median <= goal ? "met" : "MISSED");
  std::fflush(stdout);
}

// The same line for a pair without a goal, shown for comparison.
inline void print_comparison(const std::string& name, const PairStats& s) {
  std::printf("  %-34s %10s %10s  %-7.3f %-7.3f %-7.3f  (comparison)\n", name.c_str(), format_ns(s.ours_ns).c_str(),
              format_ns(s.floor_ns).c_str(), s.min, s.median, s.max);
  std::fflush(stdout);
}

}  // namespace bench
