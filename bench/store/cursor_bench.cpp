// Cursor paging of a 1,000,000-row mixed-type table into asXML pages, against DuckDB writing
// the same query as CSV in the same run; the wait of a fetch whose page was read ahead; and the
// memory a cursor adds while it is paged.
//
// Prints, after the load average:
//   "cursor pages vs CSV writer (rows/s ratio)" (target >= 1.5), in alternating pairs;
//   "cursor pages vs CSV writer, ORDER BY (rows/s ratio)" (reported);
//   "CPU time, CSV writer / cursor pages" (reported; the same ratio in CPU seconds of the whole
//   process, which a busy machine changes less than the times);
//   "prefetched fetch wait / page production" (target < 0.10);
//   "peak memory added while paging 1M rows" (reported; the result is about 70 MB of pages);
//   "CPU time of 10 open cursors whose reader is idle" (reported; DuckDB alone takes 1-2 ms/s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/load_average.h"
#include "bench/support/paired_ratio.h"
#include "bench/support/process_memory.h"
#include "platform/memory.h"
#include "store/sql.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRows = 1000000;
constexpr int64_t kPageRows = 8192;
constexpr int kPairs = 7;
constexpr const char* kQuery = "SELECT * FROM bench_rows";
constexpr const char* kOrderedQuery = "SELECT * FROM bench_rows ORDER BY id DESC";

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

void WriteCsv(const char* query) {
  BenchStore().Query(
      std::string("COPY (") + query + ") TO " + kavo_nox::SqlLiteral(CsvPath()) + " (FORMAT csv)",
      0);
}

// Pages the whole result of query; returns the rows read.
int64_t PageThrough(const char* query, int64_t* bytes = nullptr) {
  kavo_nox::Store& store = BenchStore();
  const kavo_nox::CursorOpenResult open = store.OpenCursor(query);
  int64_t rows = 0;
  for (bool done = false; !done;) {
    const kavo_nox::CursorPage page = store.Fetch(open.handle, kPageRows);
    rows += page.fetched;
    if (bytes != nullptr) *bytes += static_cast<int64_t>(page.xdata.size());
    done = page.done;
  }
  store.CloseCursor(open.handle);
  return rows;
}

void BM_DuckDbCsvWriter(benchmark::State& state) {
  for (auto _ : state) WriteCsv(kQuery);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_CursorPages(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    if (PageThrough(kQuery, &bytes) != kRows) state.SkipWithError("cursor lost rows");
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
    // The page is kept past the measurement: the wait ends when the page is in hand, not once
    // the caller has freed it.
    const kavo_nox::CursorPage page = store.Fetch(open.handle, kPageRows);
    wait += std::chrono::duration<double>(Clock::now() - start).count();
  }
  store.CloseCursor(open.handle);
  wait /= kPages;
  std::printf("page production %.3f ms, prefetched fetch wait %.3f ms\n", production * 1e3,
              wait * 1e3);
  return wait / production;
}

// The peak resident memory that paging the whole result adds, pages dropped as they come. Taken
// first, before other runs leave freed heap behind that would hide the growth.
double PeakPagingMegabytes() {
  BenchStore();
  kavo_bench::ResetPeakResident();
  const int64_t before = kavo_bench::ProcStatusBytes("VmRSS");
  PageThrough(kQuery);
  return static_cast<double>(kavo_bench::ProcStatusBytes("VmHWM") - before) / 1e6;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the whole process for the CSV writer against those for paging the same query,
// in pairs whose order alternates: the median, smallest and largest of the pairs.
kavo_bench::RatioSpread CpuTimeRatio(const char* query) {
  const auto cpu_seconds = [](const std::function<void()>& run) {
    const double before = ProcessCpuSeconds();
    run();
    return ProcessCpuSeconds() - before;
  };
  std::vector<double> ratios;
  for (int i = 0; i < kPairs; ++i) {
    double csv = 0;
    if (i % 2 == 0) csv = cpu_seconds([query] { WriteCsv(query); });
    const double pages = cpu_seconds([query] { PageThrough(query); });
    if (i % 2 != 0) csv = cpu_seconds([query] { WriteCsv(query); });
    ratios.push_back(csv / pages);
  }
  std::sort(ratios.begin(), ratios.end());
  return kavo_bench::RatioSpread{ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

// CPU time the process spends per second while 10 cursors wait with full queues for their
// reader, in milliseconds.
double IdleCursorsCpuMillisecondsPerSecond() {
  kavo_nox::Store& store = BenchStore();
  std::vector<std::string> handles;
  for (int i = 0; i < 10; ++i) {
    handles.push_back(store.OpenCursor(kQuery).handle);
    store.Fetch(handles.back(), kPageRows);
  }
  // The queues fill meanwhile: 32 pieces of each cursor are encoded ahead of its reader.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double spent = ProcessCpuSeconds() - before;
  for (const std::string& handle : handles) store.CloseCursor(handle);
  return spent * 1e3 / 2;
}

}  // namespace

BENCHMARK(BM_DuckDbCsvWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CursorPages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  // As the server does at start, so that both sides meet the heap of a long-running server.
  kavo_nox::platform::FixHeapThresholds();
  benchmark::Initialize(&argc, argv);
  const double peak_megabytes = PeakPagingMegabytes();
  benchmark::RunSpecifiedBenchmarks();
  kavo_bench::PrintRatio(
      "cursor pages vs CSV writer (rows/s ratio)",
      kavo_bench::PairedSpeedRatio([] { WriteCsv(kQuery); }, [] { PageThrough(kQuery); }, kPairs),
      kPairs, ">= 1.5");
  kavo_bench::PrintRatio("cursor pages vs CSV writer, ORDER BY (rows/s ratio)",
                         kavo_bench::PairedSpeedRatio([] { WriteCsv(kOrderedQuery); },
                                                      [] { PageThrough(kOrderedQuery); }, kPairs),
                         kPairs, "reported");
  kavo_bench::PrintRatio("CPU time, CSV writer / cursor pages", CpuTimeRatio(kQuery), kPairs,
                         "reported");
  std::printf("prefetched fetch wait / page production: %.3f (target < 0.10)\n",
              PrefetchedWaitRatio());
  std::printf("peak memory added while paging 1M rows: %.1f MB (reported)\n", peak_megabytes);
  std::printf("CPU time of 10 open cursors whose reader is idle: %.1f ms/s (reported)\n",
              IdleCursorsCpuMillisecondsPerSecond());
  std::filesystem::remove(CsvPath());
  benchmark::Shutdown();
  return 0;
}
