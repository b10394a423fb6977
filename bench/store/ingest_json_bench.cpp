// JSON ingest of 100,000 rows in insert mode against DuckDB reading the same rows from a JSON
// file with read_json, alternating which goes first in each iteration; the ratio is the
// ingest's rows per second over read_json's, from the best time of each (target: at least
// 0.5). A second benchmark reports upsert mode's rows per second. A third compares an ingest
// of 500,000 rows that fails at row 300,000 with the same ingest succeeding, alternating them
// (target: the failing one takes at most 3 times as long, best times again).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "bench/support/load_average.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr int kInsertRows = 100000;
// Upserts go in runs like inserts but check every key against the table's index.
constexpr int kUpsertRows = 100000;
constexpr int kFailingRows = 500000;
constexpr int kFailingRow = 300000;  // counted from 1
constexpr char kTable[] =
    "CREATE OR REPLACE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR, amount DECIMAL(15,2), "
    "flag BOOLEAN, posted DATE)";

// Rows as the ABAP side sends them: amounts with two decimals, dates as ISO texts. With
// failing_row (counted from 1) above 0, that row's date does not convert.
std::string JsonRows(int count, int failing_row = 0) {
  std::string json = "[";
  char row[160];
  for (int i = 0; i < count; ++i) {
    char posted[16];
    std::snprintf(posted, sizeof posted, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
    std::snprintf(row, sizeof row,
                  "%s{\"id\":%d,\"name\":\"name_%d\",\"amount\":%d.%02d,\"flag\":%s,"
                  "\"posted\":\"%s\"}",
                  i ? "," : "", i, i, i / 7, i % 100, i % 2 ? "true" : "false",
                  i + 1 == failing_row ? "bad-date" : posted);
    json += row;
  }
  return json + "]";
}

// Best times of the runs, for the ratios printed after the table.
double insert_seconds = 0;
double read_json_seconds = 0;
double succeeding_seconds = 0;
double failing_seconds = 0;

template <typename Action>
double Seconds(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_IngestJsonInsertVsReadJson(benchmark::State& state) {
  Store store("", "");
  const std::string json = JsonRows(kInsertRows);
  const std::string path = "/tmp/kavo_nox_ingest_json_bench.json";
  std::ofstream(path) << json;
  const std::string read_json = "INSERT INTO t SELECT * FROM read_json('" + path + "')";
  double ingest_seconds = std::numeric_limits<double>::max();
  double baseline_seconds = std::numeric_limits<double>::max();
  int64_t round = 0;
  for (auto _ : state) {
    double measured = 0;
    auto baseline = [&] {
      store.Query(kTable, 0);
      baseline_seconds = std::min(baseline_seconds, Seconds([&] { store.Query(read_json, 0); }));
    };
    auto ingest = [&] {
      store.Query(kTable, 0);
      measured = Seconds([&] { store.IngestJson("t", json, 0, {}, "", "", ""); });
    };
    if (round++ % 2 == 0) {
      baseline();
      ingest();
    } else {
      ingest();
      baseline();
    }
    ingest_seconds = std::min(ingest_seconds, measured);
    state.SetIterationTime(measured);
  }
  std::remove(path.c_str());
  const double rows = static_cast<double>(kInsertRows);
  state.counters["rows_per_s"] = rows / ingest_seconds;
  state.counters["read_json_rows_per_s"] = rows / baseline_seconds;
  state.counters["ratio"] = baseline_seconds / ingest_seconds;
  insert_seconds = ingest_seconds;
  read_json_seconds = baseline_seconds;
}

void BM_IngestJsonUpsert(benchmark::State& state) {
  Store store("", "");
  const std::string json = JsonRows(kUpsertRows);
  for (auto _ : state) {
    state.PauseTiming();
    store.Query(kTable, 0);
    // Half of the rows exist already and are updated, the other half are new.
    store.Query("INSERT INTO t SELECT i, 'old', 0, false, DATE '2000-01-01' FROM range(" +
                    std::to_string(kUpsertRows / 2) + ") r(i)",
                0);
    state.ResumeTiming();
    store.IngestJson("t", json, 1, {"id"}, "", "", "");
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kUpsertRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_IngestJsonFailingVsSucceeding(benchmark::State& state) {
  Store store("", "");
  const std::string good = JsonRows(kFailingRows);
  const std::string bad = JsonRows(kFailingRows, kFailingRow);
  double best_good = std::numeric_limits<double>::max();
  double best_bad = std::numeric_limits<double>::max();
  int64_t round = 0;
  for (auto _ : state) {
    double measured = 0;
    auto succeed = [&] {
      store.Query(kTable, 0);
      best_good =
          std::min(best_good, Seconds([&] { store.IngestJson("t", good, 0, {}, "", "", ""); }));
    };
    auto fail = [&] {
      store.Query(kTable, 0);
      measured = Seconds([&] {
        try {
          store.IngestJson("t", bad, 0, {}, "", "", "");
          state.SkipWithError("the failing ingest succeeded");
        } catch (const std::exception& e) {
          if (std::string(e.what()).find("row " + std::to_string(kFailingRow)) ==
              std::string::npos) {
            state.SkipWithError(e.what());
          }
        }
      });
    };
    if (round++ % 2 == 0) {
      succeed();
      fail();
    } else {
      fail();
      succeed();
    }
    best_bad = std::min(best_bad, measured);
    state.SetIterationTime(measured);
  }
  state.counters["ratio"] = best_bad / best_good;
  succeeding_seconds = best_good;
  failing_seconds = best_bad;
}

BENCHMARK(BM_IngestJsonInsertVsReadJson)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK(BM_IngestJsonUpsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_IngestJsonFailingVsSucceeding)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

}  // namespace
}  // namespace kavo_nox

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using kavo_nox::failing_seconds;
  using kavo_nox::succeeding_seconds;
  if (kavo_nox::insert_seconds > 0) {
    std::printf("JSON insert vs read_json (rows/s ratio): %.2f (target >= 0.5)\n",
                kavo_nox::read_json_seconds / kavo_nox::insert_seconds);
  }
  if (succeeding_seconds > 0) {
    std::printf(
        "JSON ingest of %d rows failing at row %d vs succeeding (time ratio): %.2f "
        "(%.0f ms vs %.0f ms; target <= 3.0)\n",
        kavo_nox::kFailingRows, kavo_nox::kFailingRow, failing_seconds / succeeding_seconds,
        failing_seconds * 1000, succeeding_seconds * 1000);
  }
  benchmark::Shutdown();
  return 0;
}
