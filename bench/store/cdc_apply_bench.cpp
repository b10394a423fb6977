// CDC apply of 200,000 staged changes (70% updates, 20% inserts, 10% deletes, one key in ten
// changed twice) on a 1,000,000-row target; reports rows per second. For comparison, each
// iteration also runs a hand-written delete and insert of the latest change per key on fresh
// copies of the same tables (alternating which goes first); "ratio" is the apply's best time
// over the hand-written statements' best time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>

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

template <typename Action>
double Seconds(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CdcApply(benchmark::State& state) {
  Store store("", "");
  store.Query(kPrepareBase, 0);
  store.RegisterCdc("tgt", "MARA", "MANDT,MATNR", "", "", "ZCDC_MARA_LOG");
  const std::string hand_written = HandWrittenApply();
  double apply_seconds = std::numeric_limits<double>::max();
  double baseline_seconds = std::numeric_limits<double>::max();
  int64_t round = 0;
  for (auto _ : state) {
    double measured = 0;
    auto baseline = [&] {
      store.Query(kPrepareRun, 0);
      baseline_seconds = std::min(baseline_seconds, Seconds([&] { store.Query(hand_written, 0); }));
    };
    auto apply = [&] {
      store.Query(kPrepareRun, 0);
      measured = Seconds([&] {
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
    apply_seconds = std::min(apply_seconds, measured);
    state.SetIterationTime(measured);
  }
  state.counters["rows_per_s"] = static_cast<double>(kChanges) / apply_seconds;
  state.counters["ratio"] = apply_seconds / baseline_seconds;
}

BENCHMARK(BM_CdcApply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace
}  // namespace kavo_nox

BENCHMARK_MAIN();
