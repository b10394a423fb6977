// Snapshot merge of a 1,000,000-row target (10% updated, 5% inserted, 5% deleted rows) against
// one hand-written MERGE INTO of the same data. Each iteration runs both on fresh copies of the
// same tables, alternating which goes first, so that both see the same machine. Prints the load
// average first and, at the end, "snapshot merge vs hand-written MERGE INTO (time ratio)" with
// its target (at most 1.10).

#include <benchmark/benchmark.h>

#include "bench/support/load_average.h"
#include "bench/support/paired_times.h"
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

kavo_bench::PairedTimes pairs;

void BM_SnapshotMergeVsHandWrittenMerge(benchmark::State& state) {
  Store store("", "");
  store.Query(kPrepareBase, 0);
  int64_t round = 0;
  for (auto _ : state) {
    double baseline_seconds = 0;
    double merge_seconds = 0;
    auto baseline = [&] {
      store.Query(kPrepareRun, 0);
      baseline_seconds = kavo_bench::SecondsOf([&] { store.Query(kHandWrittenMerge, 0); });
    };
    auto snapshot_merge = [&] {
      store.Query(kPrepareRun, 0);
      merge_seconds = kavo_bench::SecondsOf(
          [&] { benchmark::DoNotOptimize(store.SnapshotMerge("tgt", "stg", {"ID"})); });
    };
    if (round++ % 2 == 0) {
      baseline();
      snapshot_merge();
    } else {
      snapshot_merge();
      baseline();
    }
    pairs.Add(merge_seconds, baseline_seconds);
    state.SetIterationTime(merge_seconds);
  }
}

BENCHMARK(BM_SnapshotMergeVsHandWrittenMerge)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

}  // namespace
}  // namespace kavo_nox

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  kavo_nox::pairs.PrintRatio("snapshot merge vs hand-written MERGE INTO", "<= 1.10");
  benchmark::Shutdown();
  return 0;
}
