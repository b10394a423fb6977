// Snapshot merge of a 1,000,000-row target (10% updated, 5% inserted, 5% deleted rows) against
// one hand-written MERGE INTO of the same data. Each iteration runs both on fresh copies of the
// same tables, alternating which goes first, so that both see the same machine; the counter
// "ratio" is the snapshot merge's best time over the hand-written MERGE's best time (target: at
// most 1.2). Best times, because other work on the machine only ever adds time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr char kPrepareBase[] =
    "CREATE OR REPLACE TABLE base AS SELECT i AS id, 'name_' || i AS name, i * 1.5 AS amount, "
    "(i % 100)::INTEGER AS grp FROM range(1000000) r(i);"
    // Every 20th row is missing from the snapshot, every 10th (offset 1) changed, and 50,000
    // rows are new.
    "CREATE OR REPLACE TABLE snap AS SELECT id, CASE WHEN id % 10 = 1 THEN name || '_upd' ELSE "
    "name END AS name, amount, grp FROM base WHERE id % 20 <> 0 UNION ALL SELECT i + 1000000, "
    "'new_' || i, i * 2.0, (i % 100)::INTEGER FROM range(50000) r(i);";
constexpr char kPrepareRun[] =
    "CREATE OR REPLACE TABLE tgt AS SELECT * FROM base;"
    "CREATE OR REPLACE TABLE stg AS SELECT * FROM snap;";
constexpr char kHandWrittenMerge[] =
    "MERGE INTO tgt AS t USING stg AS s ON t.id = s.id WHEN MATCHED THEN UPDATE SET "
    "name=s.name,amount=s.amount,grp=s.grp WHEN NOT MATCHED THEN INSERT (id,name,amount,grp) "
    "VALUES (s.id,s.name,s.amount,s.grp) WHEN NOT MATCHED BY SOURCE THEN DELETE";

template <typename Action>
double Seconds(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SnapshotMergeVsHandWrittenMerge(benchmark::State& state) {
  Store store("", "");
  store.Query(kPrepareBase, 0);
  double merge_seconds = std::numeric_limits<double>::max();
  double baseline_seconds = std::numeric_limits<double>::max();
  int64_t round = 0;
  for (auto _ : state) {
    auto baseline = [&] {
      store.Query(kPrepareRun, 0);
      baseline_seconds =
          std::min(baseline_seconds, Seconds([&] { store.Query(kHandWrittenMerge, 0); }));
    };
    double measured = 0;
    auto snapshot_merge = [&] {
      store.Query(kPrepareRun, 0);
      measured =
          Seconds([&] { benchmark::DoNotOptimize(store.SnapshotMerge("tgt", "stg", {"ID"})); });
    };
    if (round++ % 2 == 0) {
      baseline();
      snapshot_merge();
    } else {
      snapshot_merge();
      baseline();
    }
    merge_seconds = std::min(merge_seconds, measured);
    state.SetIterationTime(measured);
  }
  state.counters["best_ms"] = merge_seconds * 1000;
  state.counters["baseline_best_ms"] = baseline_seconds * 1000;
  state.counters["ratio"] = merge_seconds / baseline_seconds;
}

BENCHMARK(BM_SnapshotMergeVsHandWrittenMerge)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

}  // namespace
}  // namespace kavo_nox

BENCHMARK_MAIN();
