// asXML ingest of 1,000,000 deflate-framed rows against DuckDB's own Appender loading the same
// rows directly (through DuckDB's C interface), alternating in the same run.
//
// Prints the load average, then "asXML ingest vs Appender (rows/s ratio)" from the median times
// of the rounds (target >= 1.0) with the rounds' own ratios (min / median / max), the CPU
// seconds of the ingest's stages (inflate, parse, convert, append, batch statement; medians of
// the rounds) with the wall time the statements ran and the reader waited for them, and the
// peak memory of one ingest against the decoded payload (target <= 2x).
// Run: build/release/bench/store/bench_store_ingest_payload_bench
#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/load_average.h"
#include "bench/support/paired_ratio.h"
#include "store/asxml_writer.h"
#include "store/store.h"

namespace {

using kavo_bench::Median;

constexpr int64_t kRows = 1000000;
constexpr const char* kCreateTable =
    "CREATE OR REPLACE TABLE target_rows (id BIGINT, name VARCHAR, amount DOUBLE, day DATE, "
    "flag BOOLEAN, price DECIMAL(13,2), note VARCHAR)";
constexpr int32_t kFirstDay = 18262;  // 2020-01-01 in days since 1970-01-01

struct Rows {
  std::string document;  // the plain asXML document
  std::string payload;   // "KAVZ" + raw deflate of the document
};

std::string Day(int64_t i) {
  // Dates of 2020-01-01 + (i % 28) days in January, written by hand to avoid a date library.
  const int day = static_cast<int>(i % 28) + 1;
  char text[16];
  std::snprintf(text, sizeof text, "2020-01-%02d", day);
  return text;
}

std::string Deflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const Rows& BenchRows() {
  static const Rows rows = [] {
    kavo_nox::SxmlWriter writer(
        std::vector<std::string>{"ID", "NAME", "AMOUNT", "DAY", "FLAG", "PRICE", "NOTE"});
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string values[] = {
          std::to_string(i),
          "name_" + std::to_string(i),
          std::to_string(i * 1.25),
          Day(i),
          i % 7 == 0 ? "true" : "false",
          std::to_string(i % 100000 / 100) + "." + std::to_string(10 + i % 90),
          i % 5 == 0 ? "" : "Gr\xC3\xBC\xC3\x9F" + std::to_string(i % 97)};
      writer.BeginRow();
      for (std::size_t j = 0; j < 7; ++j) writer.WriteColumn(j, values[j].data(), values[j].size());
      writer.EndRow();
    }
    Rows out;
    out.document = writer.Finish();
    out.payload = "KAVZ" + Deflate(out.document);
    return out;
  }();
  return rows;
}

// The Appender loading the same rows, through DuckDB's C interface, into a database of its own.
class AppenderBaseline {
 public:
  AppenderBaseline() : names_(kRows), notes_(kRows) {
    duckdb_open(nullptr, &db_);
    duckdb_connect(db_, &connection_);
    for (int64_t i = 0; i < kRows; ++i) {
      names_[i] = "name_" + std::to_string(i);
      notes_[i] = "Gr\xC3\xBC\xC3\x9F" + std::to_string(i % 97);
    }
  }
  ~AppenderBaseline() {
    duckdb_disconnect(&connection_);
    duckdb_close(&db_);
  }

  void Prepare() { duckdb_query(connection_, kCreateTable, nullptr); }

  void Load() {
    duckdb_appender appender;
    duckdb_appender_create(connection_, nullptr, "target_rows", &appender);
    for (int64_t i = 0; i < kRows; ++i) {
      duckdb_append_int64(appender, i);
      duckdb_append_varchar_length(appender, names_[i].data(), names_[i].size());
      duckdb_append_double(appender, i * 1.25);
      duckdb_append_date(appender, duckdb_date{kFirstDay + static_cast<int32_t>(i % 28)});
      duckdb_append_bool(appender, i % 7 == 0);
      duckdb_append_double(appender, static_cast<double>(i % 100000 / 100) + (10 + i % 90) / 100.0);
      if (i % 5 == 0) {
        duckdb_append_null(appender);
      } else {
        duckdb_append_varchar_length(appender, notes_[i].data(), notes_[i].size());
      }
      duckdb_appender_end_row(appender);
    }
    duckdb_appender_destroy(&appender);
  }

 private:
  duckdb_database db_;
  duckdb_connection connection_;
  std::vector<std::string> names_;
  std::vector<std::string> notes_;
};

template <typename Action>
double Seconds(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rounds of the paired benchmark.
struct Rounds {
  std::vector<double> ingest_seconds;
  std::vector<double> appender_seconds;
  std::vector<kavo_nox::IngestPayloadProfile> profiles;
} rounds;

// One round: the ingest and the Appender, in turn first.
void BM_AsXmlIngestVsAppender(benchmark::State& state) {
  const Rows& rows = BenchRows();
  kavo_nox::Store store("", "");
  AppenderBaseline baseline;
  for (auto _ : state) {
    double ingest = 0;
    double appender = 0;
    kavo_nox::IngestPayloadProfile profile;
    auto run_ingest = [&] {
      store.Query(kCreateTable, 0);
      ingest = Seconds([&] {
        if (store.IngestPayload("target_rows", rows.payload, 0, {}, "", "", "", "", &profile) !=
            kRows) {
          state.SkipWithError("ingest lost rows");
        }
      });
    };
    auto run_appender = [&] {
      baseline.Prepare();
      appender = Seconds([&] { baseline.Load(); });
    };
    if (rounds.ingest_seconds.size() % 2 == 0) {
      run_ingest();
      run_appender();
    } else {
      run_appender();
      run_ingest();
    }
    rounds.ingest_seconds.push_back(ingest);
    rounds.appender_seconds.push_back(appender);
    rounds.profiles.push_back(profile);
    state.SetIterationTime(ingest);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A field of /proc/self/status in KiB, or -1.
long ProcStatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Peak resident memory added by one ingest, against the size of the decoded document.
void ReportPeakMemory() {
  const Rows& rows = BenchRows();
  kavo_nox::Store store("", "");
  store.Query(kCreateTable, 0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = ProcStatusKib("VmRSS");
  store.IngestPayload("target_rows", rows.payload, 0, {}, "", "", "", "");
  const long peak = ProcStatusKib("VmHWM");
  const double decoded_kib = rows.document.size() / 1024.0;
  std::printf(
      "decoded payload %.1f MiB, compressed %.1f MiB, ingest peak growth %.1f MiB: "
      "%.2fx the decoded payload (target <= 2.0)\n",
      decoded_kib / 1024, rows.payload.size() / 1048576.0, (peak - before) / 1024.0,
      (peak - before) / decoded_kib);
}

void PrintRatios() {
  if (rounds.ingest_seconds.empty()) return;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rounds.ingest_seconds.size(); ++i) {
    ratios.push_back(rounds.appender_seconds[i] / rounds.ingest_seconds[i]);
  }
  const double ingest = Median(rounds.ingest_seconds);
  const double appender = Median(rounds.appender_seconds);
  std::printf(
      "asXML ingest vs Appender (rows/s ratio): %.2f (target >= 1.0); ingest %.0f ms, Appender "
      "%.0f ms (medians of %zu rounds); the rounds' ratios min / median / max: %.2f / %.2f / "
      "%.2f\n",
      appender / ingest, ingest * 1000, appender * 1000, ratios.size(),
      *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
      *std::max_element(ratios.begin(), ratios.end()));
  auto stage = [](double kavo_nox::IngestPayloadProfile::*member) {
    std::vector<double> values;
    for (const auto& profile : rounds.profiles) values.push_back(profile.*member);
    return Median(values) * 1000;
  };
  std::printf(
      "ingest CPU time by stage (ms, medians): inflate %.0f, parse %.0f, convert %.0f, append "
      "%.0f, batch statement %.0f; statements ran %.0f ms (wall), the reader waited %.0f ms (wall) "
      "for them\n",
      stage(&kavo_nox::IngestPayloadProfile::inflate),
      stage(&kavo_nox::IngestPayloadProfile::parse),
      stage(&kavo_nox::IngestPayloadProfile::convert),
      stage(&kavo_nox::IngestPayloadProfile::append),
      stage(&kavo_nox::IngestPayloadProfile::statement),
      stage(&kavo_nox::IngestPayloadProfile::statement_wall),
      stage(&kavo_nox::IngestPayloadProfile::wait));
}

}  // namespace

BENCHMARK(BM_AsXmlIngestVsAppender)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  benchmark::Initialize(&argc, argv);
  ReportPeakMemory();
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
