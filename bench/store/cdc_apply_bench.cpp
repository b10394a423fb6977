// CDC apply of 200,000 staged changes (70% updates, 20% inserts, 10% deletes, one key in ten
// changed twice) on a 1,000,000-row target, against a hand-written delete and insert of the
// latest change per key in one transaction. Each iteration runs both on fresh copies of the
// same tables, alternating which goes first. The same again on a target with a primary key on
// the CDC keys, where the apply updates rows in place. Prints the load average first and, at
// the end, "CDC apply vs hand-written delete + insert (time ratio)" and "CDC apply on a keyed
// target vs hand-written delete + insert (time ratio)" with their target (at most 1.50) and
// the apply's changes per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "bench/support/load_average.h"
#include "bench/support/paired_times.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr int64_t kChanges = 200000;

constexpr char kPrepareBase[] =
    "CREATE OR REPLACE TABLE base AS SELECT '100' AS mandt, i AS matnr, DATE '2020-01-01' + "
    "(i % 1000)::INTEGER AS budat, (i * 1.25)::DECIMAL(15,2) AS amount, 'text_' || i AS descr "
    "FROM range(1000000) r(i);"
    // The changes as the ABAP side stages them: every value a text in SAP's formats.
    "CREATE OR REPLACE TABLE changes AS SELECT '100' AS MANDT, CAST(CASE WHEN i < 20000 THEN "
    "2000000 + i ELSE i * 5 END AS VARCHAR) AS MATNR, strftime(DATE '2024-01-01' + (i % "
    "300)::INTEGER, "
    "'%Y%m%d') AS BUDAT, CAST(i * 2.5 AS VARCHAR) AS AMOUNT, 'new_' || i AS DESCR, "
    "CAST(i + 1 AS VARCHAR) AS _SEQ, CASE WHEN i < 20000 THEN 'I' WHEN i % 10 = 3 THEN 'D' "
    "ELSE 'U' END AS _OP FROM range(180000) r(i) UNION ALL SELECT '100', CAST(i * 50 AS "
    "VARCHAR), '20240301', '1.00', 'again_' || i, CAST(500000 + i AS VARCHAR), 'U' FROM "
    "range(20000) r(i);";
constexpr char kPrepareRun[] =
    "CREATE OR REPLACE TABLE tgt AS SELECT * FROM base;"
    "CREATE OR REPLACE TABLE stg AS SELECT * FROM changes;";
constexpr char kPrepareKeyedRun[] =
    "CREATE OR REPLACE TABLE tgt (mandt VARCHAR, matnr BIGINT, budat DATE, amount "
    "DECIMAL(15,2), descr VARCHAR, PRIMARY KEY (mandt, matnr)); INSERT INTO tgt SELECT * FROM "
    "base;"
    "CREATE OR REPLACE TABLE stg AS SELECT * FROM changes;";
constexpr char kLatest[] =
    "(SELECT * FROM stg QUALIFY row_number() OVER (PARTITION BY mandt, matnr ORDER BY "
    "CAST(_seq AS BIGINT) DESC) = 1)";

std::string HandWrittenApply() {
  const std::string latest = kLatest;
  return "BEGIN; DELETE FROM tgt t USING " + latest +
         " c WHERE t.mandt = c.mandt AND t.matnr = CAST(c.matnr AS BIGINT); INSERT INTO tgt "
         "SELECT mandt, CAST(matnr AS BIGINT), try_strptime(budat, '%Y%m%d')::DATE, "
         "CAST(amount AS DECIMAL(15,2)), descr FROM " +
         latest + " c WHERE lower(_op) IN ('i','u'); DROP TABLE stg; COMMIT";
}

struct Measured {
  kavo_bench::PairedTimes pairs;
  double best_apply_seconds = std::numeric_limits<double>::max();
};
Measured plain;
Measured keyed;

void RunPairs(benchmark::State& state, const char* prepare, Measured& measured) {
  Store store("", "");
  store.Query(kPrepareBase, 0);
  store.RegisterCdc("tgt", "MARA", "MANDT,MATNR", "", "", "ZCDC_MARA_LOG");
  const std::string hand_written = HandWrittenApply();
  int64_t round = 0;
  for (auto _ : state) {
    double baseline_seconds = 0;
    double apply_seconds = 0;
    auto baseline = [&] {
      store.Query(prepare, 0);
      baseline_seconds = kavo_bench::SecondsOf([&] { store.Query(hand_written, 0); });
    };
    auto apply = [&] {
      store.Query(prepare, 0);
      apply_seconds = kavo_bench::SecondsOf([&] {
        benchmark::DoNotOptimize(store.CdcApply("tgt", "stg", {"MANDT", "MATNR"}));
      });
    };
    if (round++ % 2 == 0) {
      baseline();
      apply();
    } else {
      apply();
      baseline();
    }
    measured.pairs.Add(apply_seconds, baseline_seconds);
    measured.best_apply_seconds = std::min(measured.best_apply_seconds, apply_seconds);
    state.SetIterationTime(apply_seconds);
  }
}

void BM_CdcApply(benchmark::State& state) { RunPairs(state, kPrepareRun, plain); }
void BM_CdcApplyKeyed(benchmark::State& state) { RunPairs(state, kPrepareKeyedRun, keyed); }

void PrintMeasured(const char* label, const Measured& measured) {
  measured.pairs.PrintRatio(label, "<= 1.50");
  std::printf("%s: %.0f changes/s (best time)\n", label,
              static_cast<double>(kChanges) / measured.best_apply_seconds);
}

BENCHMARK(BM_CdcApply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_CdcApplyKeyed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
}  // namespace kavo_nox

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  kavo_nox::PrintMeasured("CDC apply vs hand-written delete + insert", kavo_nox::plain);
  kavo_nox::PrintMeasured("CDC apply on a keyed target vs hand-written delete + insert",
                          kavo_nox::keyed);
  benchmark::Shutdown();
  return 0;
}
