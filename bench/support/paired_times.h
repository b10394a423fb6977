// Times of an operation and of its baseline measured in pairs within one run (each pair on the
// same data, the order alternating), and the ratio lines a benchmark prints from them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace kavo_bench {

// Seconds that action takes on the steady clock.
template <typename Action>
double SecondsOf(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PairedTimes {
 public:
  void Add(double subject_seconds, double baseline_seconds) {
    subject_.push_back(subject_seconds);
    baseline_.push_back(baseline_seconds);
  }

  // Prints "<label> (time ratio): <best subject / best baseline> (target <target>); pairs
  // min/median/max <a>/<b>/<c> over <n>; best <s> ms vs <t> ms". Best times, because other
  // work on the machine only ever adds time; the pair ratios show the spread. Prints nothing
  // when no pair was added.
  void PrintRatio(const char* label, const char* target) const {
    if (subject_.empty()) return;
    std::vector<double> ratios;
    for (size_t i = 0; i < subject_.size(); ++i) ratios.push_back(subject_[i] / baseline_[i]);
    std::sort(ratios.begin(), ratios.end());
    const double best_subject = *std::min_element(subject_.begin(), subject_.end());
    const double best_baseline = *std::min_element(baseline_.begin(), baseline_.end());
    std::printf(
        "%s (time ratio): %.2f (target %s); pairs min/median/max %.2f/%.2f/%.2f over %zu; "
        "best %.1f ms vs %.1f ms\n",
        label, best_subject / best_baseline, target, ratios.front(), ratios[ratios.size() / 2],
        ratios.back(), ratios.size(), best_subject * 1e3, best_baseline * 1e3);
    std::fflush(stdout);
  }

 private:
  std::vector<double> subject_;
  std::vector<double> baseline_;
};

}  // namespace kavo_bench
