// A console reporter that also keeps, per benchmark run name, every repetition's items per
// second and CPU time per item, so that a benchmark can print ratios of medians after the table
// (loopback timings vary with whatever else the machine runs; medians keep that out).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kavo_bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end() || run.error_occurred) continue;
      // The benchmark threads are the driver: their CPU time per item is the driver's cost.
      const double cpu_ns =
          run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        samples_[name].rates.push_back(rate->second.value);
        samples_[name].driver_cpu_ns.push_back(cpu_ns);
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // With --benchmark_report_aggregates_only the repetitions arrive as aggregates only.
        medians_[name] = Samples{{rate->second.value}, {cpu_ns}};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Medians of the run named `name` (as the table prints it, e.g. "BM_X/1024/real_time/
  // threads:5"); 0 when there is no such run.
  double MedianRate(const std::string& name) const { return Median(name, &Samples::rates); }
  double MedianDriverCpuNs(const std::string& name) const {
    return Median(name, &Samples::driver_cpu_ns);
  }

 private:
  struct Samples {
    std::vector<double> rates;
    std::vector<double> driver_cpu_ns;
  };

  double Median(const std::string& name, std::vector<double> Samples::*member) const {
    if (auto median = medians_.find(name); median != medians_.end()) {
      return (median->second.*member).front();
    }
    auto found = samples_.find(name);
    if (found == samples_.end() || (found->second.*member).empty()) return 0;
    std::vector<double> values = found->second.*member;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  }

  std::map<std::string, Samples> samples_;
  std::map<std::string, Samples> medians_;
};

}  // namespace kavo_bench
