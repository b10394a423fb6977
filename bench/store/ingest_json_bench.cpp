// JSON ingest of 100,000 rows in insert mode against DuckDB reading the same rows from a JSON
// file with read_json, alternating which goes first in each iteration; the counter "ratio" is
// the ingest's rows per second over read_json's, from the best time of each (target: at least
// 0.5). A second benchmark reports upsert mode's rows per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr int kInsertRows = 100000;
// Upserts go in runs like inserts but check every key against the table's index.
constexpr int kUpsertRows = 100000;
constexpr char kTable[] =
    "CREATE OR REPLACE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR, amount DECIMAL(15,2), "
    "flag BOOLEAN, posted DATE)";

// Rows as the ABAP side sends them: amounts with two decimals, dates as ISO texts.
std::string JsonRows(int count) {
  std::string json = "[";
  char row[160];
  for (int i = 0; i < count; ++i) {
    std::snprintf(row, sizeof row,
                  "%s{\"id\":%d,\"name\":\"name_%d\",\"amount\":%d.%02d,\"flag\":%s,"
                  "\"posted\":\"2024-%02d-%02d\"}",
                  i ? "," : "", i, i, i / 7, i % 100, i % 2 ? "true" : "false", 1 + i % 12,
                  1 + i % 28);
    json += row;
  }
  return json + "]";
}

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

BENCHMARK(BM_IngestJsonInsertVsReadJson)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK(BM_IngestJsonUpsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace kavo_nox

BENCHMARK_MAIN();
