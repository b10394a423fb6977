// Speed ratios measured in pairs: a baseline and our own path run one right after the other,
// several times, in alternating order, so that both sides of each ratio meet the same load on a
// shared machine. Prints the median ratio with the smallest and largest of the pairs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace kavo_bench {

struct RatioSpread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// The middle value of values (the upper of the two middle ones for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The smallest, median and largest of ratios (at least one).
inline RatioSpread SpreadOf(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  return RatioSpread{ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

// Runs baseline and ours `pairs` times each, alternating which goes first, and returns the
// spread of baseline time / ours time: above 1 when ours is faster. after_ours, when given, runs
// untimed right after each run of ours (to drop what it produced, for example).
inline RatioSpread PairedSpeedRatio(const std::function<void()>& baseline,
                                    const std::function<void()>& ours, int pairs,
                                    const std::function<void()>& after_ours = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    double base = 0;
    double own = 0;
    if (i % 2 == 0) base = seconds(baseline);
    own = seconds(ours);
    if (after_ours) after_ours();
    if (i % 2 != 0) base = seconds(baseline);
    ratios.push_back(base / own);
  }
  return SpreadOf(std::move(ratios));
}

// Prints "<label>: <median> (min <min>, max <max> over <pairs> pairs) (target <target>)".
inline void PrintRatio(const char* label, const RatioSpread& ratio, int pairs, const char* target) {
  std::printf("%s: %.2f (min %.2f, max %.2f over %d pairs) (target %s)\n", label, ratio.median,
              ratio.min, ratio.max, pairs, target);
  std::fflush(stdout);
}

}  // namespace kavo_bench
