// Cursor paging of a 1,000,000-row mixed-type table into asXML pages, against DuckDB writing
// the same query as CSV in the same run; and the wait of a fetch whose page was read ahead.
//
// Prints "cursor pages vs CSV writer (rows/s ratio)" (target >= 1.0) and
// "prefetched fetch wait / page production" (target < 0.10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRows = 1000000;
constexpr int64_t kPageRows = 8192;
constexpr const char* kQuery = "SELECT * FROM bench_rows";

kavo_nox::Store& BenchStore() {
  static std::unique_ptr<kavo_nox::Store> store = [] {
    auto s = std::make_unique<kavo_nox::Store>("", "");
    s->Query(
        "CREATE TABLE bench_rows AS SELECT i::BIGINT AS id, 'name_' || i AS name, "
        "(i * 1.25)::DOUBLE AS amount, DATE '2020-01-01' + (i % 3650)::INTEGER AS day, "
        "(i % 7 = 0) AS flag, ((i % 100000) / 100)::DECIMAL(13,2) AS price, "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE 'Gr\xC3\xBC\xC3\x9F' || (i % 97) END AS note "
        "FROM range(" +
            std::to_string(kRows) + ") t(i)",
        0);
    return s;
  }();
  return *store;
}

std::string CsvPath() {
  return (std::filesystem::temp_directory_path() / "kavo_cursor_bench.csv").string();
}

void BM_DuckDbCsvWriter(benchmark::State& state) {
  kavo_nox::Store& store = BenchStore();
  const std::string sql = std::string("COPY (") + kQuery + ") TO '" + CsvPath() + "' (FORMAT csv)";
  for (auto _ : state) store.Query(sql, 0);
  std::filesystem::remove(CsvPath());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_CursorPages(benchmark::State& state) {
  kavo_nox::Store& store = BenchStore();
  int64_t bytes = 0;
  for (auto _ : state) {
    const kavo_nox::CursorOpenResult open = store.OpenCursor(kQuery);
    int64_t rows = 0;
    for (bool done = false; !done;) {
      const kavo_nox::CursorPage page = store.Fetch(open.handle, kPageRows);
      rows += page.fetched;
      bytes += static_cast<int64_t>(page.xdata.size());
      done = page.done;
    }
    store.CloseCursor(open.handle);
    if (rows != kRows) state.SkipWithError("cursor lost rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(bytes);
}

// Fetches of pages that were read ahead while the caller was busy, against the production of
// a page (a fetch with nothing read ahead).
double PrefetchedWaitRatio() {
  kavo_nox::Store& store = BenchStore();
  constexpr int kPages = 40;
  double production = 0;
  for (int i = 0; i < kPages; ++i) {
    const kavo_nox::CursorOpenResult open = store.OpenCursor(kQuery);
    const auto start = Clock::now();
    store.Fetch(open.handle, kPageRows);
    production += std::chrono::duration<double>(Clock::now() - start).count();
    store.CloseCursor(open.handle);
  }
  production /= kPages;

  const kavo_nox::CursorOpenResult open = store.OpenCursor(kQuery);
  store.Fetch(open.handle, kPageRows);
  double wait = 0;
  for (int i = 0; i < kPages; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(production * 3));
    const auto start = Clock::now();
    store.Fetch(open.handle, kPageRows);
    wait += std::chrono::duration<double>(Clock::now() - start).count();
  }
  store.CloseCursor(open.handle);
  wait /= kPages;
  std::printf("page production %.3f ms, prefetched fetch wait %.3f ms\n", production * 1e3,
              wait * 1e3);
  return wait / production;
}

// Keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(BM_DuckDbCsvWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CursorPages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto csv = reporter.times.find("BM_DuckDbCsvWriter");
  const auto pages = reporter.times.find("BM_CursorPages");
  if (csv != reporter.times.end() && pages != reporter.times.end()) {
    std::printf("cursor pages vs CSV writer (rows/s ratio): %.2f (target >= 1.0)\n",
                csv->second / pages->second);
  }
  std::printf("prefetched fetch wait / page production: %.3f (target < 0.10)\n",
              PrefetchedWaitRatio());
  benchmark::Shutdown();
  return 0;
}
