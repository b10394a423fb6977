// asXML ingest of 1,000,000 deflate-framed rows against DuckDB's own Appender loading the same
// rows directly (through DuckDB's C interface), in the same run.
//
// Prints "asXML ingest vs Appender (rows/s ratio)" (target >= 0.7) and the peak memory of one
// ingest against the decoded payload (target <= 2x).
#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/asxml_writer.h"
#include "store/store.h"

namespace {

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

void BM_AsXmlIngest(benchmark::State& state) {
  const Rows& rows = BenchRows();
  kavo_nox::Store store("", "");
  for (auto _ : state) {
    state.PauseTiming();
    store.Query(kCreateTable, 0);
    state.ResumeTiming();
    if (store.IngestPayload("target_rows", rows.payload, 0, {}, "", "", "", "") != kRows) {
      state.SkipWithError("ingest lost rows");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DuckDbAppender(benchmark::State& state) {
  duckdb_database db;
  duckdb_connection connection;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &connection);
  std::vector<std::string> names(kRows);
  std::vector<std::string> notes(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    names[i] = "name_" + std::to_string(i);
    notes[i] = "Gr\xC3\xBC\xC3\x9F" + std::to_string(i % 97);
  }
  for (auto _ : state) {
    state.PauseTiming();
    duckdb_query(connection, kCreateTable, nullptr);
    state.ResumeTiming();
    duckdb_appender appender;
    duckdb_appender_create(connection, nullptr, "target_rows", &appender);
    for (int64_t i = 0; i < kRows; ++i) {
      duckdb_append_int64(appender, i);
      duckdb_append_varchar_length(appender, names[i].data(), names[i].size());
      duckdb_append_double(appender, i * 1.25);
      duckdb_append_date(appender, duckdb_date{kFirstDay + static_cast<int32_t>(i % 28)});
      duckdb_append_bool(appender, i % 7 == 0);
      duckdb_append_double(appender, static_cast<double>(i % 100000 / 100) + (10 + i % 90) / 100.0);
      if (i % 5 == 0) {
        duckdb_append_null(appender);
      } else {
        duckdb_append_varchar_length(appender, notes[i].data(), notes[i].size());
      }
      duckdb_appender_end_row(appender);
    }
    duckdb_appender_destroy(&appender);
  }
  duckdb_disconnect(&connection);
  duckdb_close(&db);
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(BM_AsXmlIngest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DuckDbAppender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ReportPeakMemory();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ingest = reporter.times.find("BM_AsXmlIngest");
  const auto appender = reporter.times.find("BM_DuckDbAppender");
  if (ingest != reporter.times.end() && appender != reporter.times.end()) {
    std::printf("asXML ingest vs Appender (rows/s ratio): %.2f (target >= 0.7)\n",
                appender->second / ingest->second);
  }
  benchmark::Shutdown();
  return 0;
}
