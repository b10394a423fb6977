// Store::Query without a row cap over 1,000,000 rows of mixed types, against DuckDB writing the
// same query as JSON lines with its own writer (COPY ... (FORMAT json)) in the same run.
// Prints the ratio of our rows per second to DuckDB's (target: at least 1.0) and the peak
// memory that Query adds, relative to the size of the JSON it produces (target: at most 2.0).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "store/sql.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr int64_t kRows = 1000000;
constexpr char kQuery[] = "SELECT * FROM mixed";

constexpr char kCreateTable[] =
    "CREATE TABLE mixed AS SELECT i AS id, (i % 1000)::INTEGER AS small, "
    "(i * 1.25)::DECIMAL(18,2) AS amount, i / 7.0 AS ratio, 'text ' || (i % 9973) AS label, "
    "DATE '2020-01-01' + (i % 3650)::INTEGER AS day, "
    "TIMESTAMP '2020-01-01 00:00:00' + to_seconds(i) AS stamp, "
    "CASE WHEN i % 5 = 0 THEN NULL ELSE i % 77 END AS maybe FROM range(1000000) t(i)";

Store& BenchStore() {
  static std::unique_ptr<Store> store = [] {
    auto created = std::make_unique<Store>("", "");
    created->Query(kCreateTable, 0);
    return created;
  }();
  return *store;
}

// Reads a "Name:   <kB> kB" line of /proc/self/status, in bytes.
int64_t ProcStatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the peak resident size to the current one.
void ResetPeakResident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// Peak memory is taken from the first run in the process: later runs reuse heap pages that the
// earlier ones freed, which would hide their growth.
void BM_StoreQueryJsonRows(benchmark::State& state) {
  Store& store = BenchStore();
  static int64_t json_bytes = 0;
  static int64_t peak_added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool measure = json_bytes == 0;
    int64_t before = 0;
    if (measure) {
      malloc_trim(0);
      ResetPeakResident();
      before = ProcStatusBytes("VmRSS");
    }
    state.ResumeTiming();
    QueryResultSet result = store.Query(kQuery, 0);
    state.PauseTiming();
    if (measure) {
      peak_added = ProcStatusBytes("VmHWM") - before;
      for (const std::string& row : result.rows) json_bytes += static_cast<int64_t>(row.size()) + 1;
    }
    if (result.total != kRows) state.SkipWithError("wrong row count");
    result = QueryResultSet();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["json_MB"] = static_cast<double>(json_bytes) / 1e6;
  state.counters["peak_added_MB"] = static_cast<double>(peak_added) / 1e6;
  state.counters["peak_over_json"] =
      static_cast<double>(peak_added) / static_cast<double>(json_bytes);
}

void BM_DuckDbCopyJson(benchmark::State& state) {
  Store& store = BenchStore();
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kavo_query_bench_" + std::to_string(getpid()) + ".json"))
                               .string();
  const std::string copy =
      std::string("COPY (") + kQuery + ") TO " + SqlLiteral(path) + " (FORMAT json)";
  for (auto _ : state) {
    store.Query(copy, 0);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["json_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}

BENCHMARK(BM_StoreQueryJsonRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DuckDbCopyJson)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps the seconds per iteration of every run so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_per_iteration[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
        const auto peak = run.counters.find("peak_over_json");
        if (peak != run.counters.end()) peak_over_json = peak->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_per_iteration;
  double peak_over_json = 0;
};

}  // namespace
}  // namespace kavo_nox

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavo_nox::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.seconds_per_iteration;
  const auto ours = times.find("BM_StoreQueryJsonRows/min_time:2.000/real_time");
  const auto theirs = times.find("BM_DuckDbCopyJson/min_time:2.000/real_time");
  if (ours != times.end() && theirs != times.end()) {
    std::printf("rows/s ratio Store::Query / COPY (FORMAT json): %.2f (target >= 1.0)\n",
                theirs->second / ours->second);
  }
  std::printf("peak memory added by Store::Query / JSON size: %.2f (target <= 2.0)\n",
              reporter.peak_over_json);
  benchmark::Shutdown();
  return 0;
}
