// Store::Query without a row cap over 1,000,000 rows of mixed types, against DuckDB writing the
// same query as JSON lines with its own writer (COPY ... (FORMAT json)) in the same run.
// Prints, after the load average, the ratio of our rows per second to DuckDB's, measured in
// alternating pairs (target: at least 1.5), and the peak memory that Query adds, relative to the
// size of the JSON it produces (target: at most 2.0).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/load_average.h"
#include "bench/support/paired_ratio.h"
#include "bench/support/process_memory.h"
#include "store/sql.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr int64_t kRows = 1000000;
constexpr int kPairs = 7;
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
      kavo_bench::ResetPeakResident();
      before = kavo_bench::ProcStatusBytes("VmRSS");
    }
    state.ResumeTiming();
    QueryResultSet result = store.Query(kQuery, 0);
    state.PauseTiming();
    if (measure) {
      peak_added = kavo_bench::ProcStatusBytes("VmHWM") - before;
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

std::string JsonPath() {
  return (std::filesystem::temp_directory_path() /
          ("kavo_query_bench_" + std::to_string(getpid()) + ".json"))
      .string();
}

void CopyJson() {
  BenchStore().Query(
      std::string("COPY (") + kQuery + ") TO " + SqlLiteral(JsonPath()) + " (FORMAT json)", 0);
}

void BM_DuckDbCopyJson(benchmark::State& state) {
  for (auto _ : state) CopyJson();
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["json_MB"] = static_cast<double>(std::filesystem::file_size(JsonPath())) / 1e6;
}

BENCHMARK(BM_StoreQueryJsonRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DuckDbCopyJson)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps the peak memory counter of the first Store::Query run so it can be printed at the end.
class PeakReporter : public benchmark::ConsoleReporter {
 public:
  PeakReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const auto peak = run.counters.find("peak_over_json");
        if (peak != run.counters.end()) peak_over_json = peak->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double peak_over_json = 0;
};

}  // namespace
}  // namespace kavo_nox

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  benchmark::Initialize(&argc, argv);
  kavo_nox::PeakReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // As in BM_StoreQueryJsonRows, freeing the rows is not timed.
  kavo_nox::QueryResultSet result;
  kavo_bench::PrintRatio(
      "rows/s ratio Store::Query / COPY (FORMAT json)",
      kavo_bench::PairedSpeedRatio(
          [] { kavo_nox::CopyJson(); },
          [&result] { result = kavo_nox::BenchStore().Query(kavo_nox::kQuery, 0); },
          kavo_nox::kPairs, [&result] { result = kavo_nox::QueryResultSet(); }),
      kavo_nox::kPairs, ">= 1.5");
  std::printf("peak memory added by Store::Query / JSON size: %.2f (target <= 2.0)\n",
              reporter.peak_over_json);
  std::filesystem::remove(kavo_nox::JsonPath());
  benchmark::Shutdown();
  return 0;
}
