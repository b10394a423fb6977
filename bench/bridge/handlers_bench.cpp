// What the function-module layer costs on top of the store: Z_DUCKDB_QUERY and a Z_DUCKDB_OPEN /
// FETCH / CLOSE cursor over 1,000,000 mixed rows, dispatched in process exactly as a received
// call is (RFC_PRO fields parsed into an inbound call, DispatchServerCall, the installed
// handler), against Store::Query and the cursor page reads alone, in the same run. Prints rows/s
// and the time ratios handler/store (target: under 1.10), a plain join of the EV_ROWS text for
// comparison, the query's ratio once more from runs of store and handler that take turns, the
// floor that fresh memory for a joined answer's text would set under the kept-buffer bound, and
// the send path of the answer kept as its rows against the same answer joined into one buffer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bench/support/load_average.h"
#include "bridge/function_catalogue.h"
#include "bridge/logger.h"
#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/ni_connection.h"
#include "kavo-proto/reply_buffer.h"
#include "kavo-proto/serve_requests.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "store/store.h"

namespace {

using kavo_nox::global_store;

constexpr int64_t kRows = 1000000;
constexpr int64_t kPageRows = 8192;
constexpr char kTable[] = "bench_mixed";
constexpr char kSelect[] = "SELECT * FROM bench_mixed";

// Mixed columns: integers, text of varying length with NULLs, decimals, doubles, dates,
// timestamps and booleans.
constexpr char kCreate[] =
    "CREATE TABLE bench_mixed AS SELECT i AS id, 'customer ' || (i % 977) AS name, "
    "CASE WHEN i % 10 = 0 THEN NULL ELSE repeat('x', (i % 40)::INTEGER) END AS note, "
    "(i % 100000) / 100.0::DECIMAL(12,2) AS amount, i * 0.001 AS ratio, "
    "DATE '2020-01-01' + (i % 2000)::INTEGER AS day, "
    "TIMESTAMP '2026-01-01 00:00:00' + to_seconds(i) AS stamp, i % 3 = 0 AS flag "
    "FROM range(1000000) t(i)";

void EnsureStore() {
  if (global_store) return;
  setenv("KAVO_NOX_QUERY_MAX_ROWS", "0", 1);  // no row cap: all 1,000,000 rows in one answer
  kavo_nox::InstallHandlers("", "");
  global_store->Query(kCreate, 0);
}

// The call as the engine hands it over after reading it from the wire.
kavo_proto::InboundCall InboundCall(
    const std::string& function, const std::vector<std::pair<std::string, std::string>>& imports) {
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName, function);
  for (const auto& [name, value] : imports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, name);
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterValue, value);
  }
  auto message = std::get<std::string>(kavo_proto::FinishRfcProMessage(std::move(writer)));
  auto opened = kavo_proto::RfcProReader::Open(message);
  auto& reader = std::get<kavo_proto::RfcProReader>(opened);
  auto fields =
      std::get<std::vector<kavo_proto::RfcProField>>(kavo_proto::ReadRfcProFields(reader));
  return kavo_proto::ParseInboundCall(fields);
}

// The exports of a dispatched call by name (STRING exports without their wire zero byte); empty
// when the call did not answer with exports. An export kept as its elements (the query's rows)
// is held as it is, not joined, as the serve loop writes it into the reply's records; its name
// then maps to the empty text. At the end the memory of the values goes back to the engine, as
// the serve loop gives it back once a reply is sent.
class Exports {
 public:
  Exports() = default;
  Exports(const Exports&) = delete;
  Exports& operator=(const Exports&) = delete;
  ~Exports() {
    for (auto& [name, value] : values_) kavo_proto::KeepReplyBuffer(std::move(value));
  }
  std::string& operator[](const std::string& name) { return values_[name]; }
  void KeepElements(kavo_proto::RfcValue value) { elements_.push_back(std::move(value)); }

 private:
  std::map<std::string, std::string> values_;
  std::vector<kavo_proto::RfcValue> elements_;
};

void Dispatch(const std::string& function,
              const std::vector<std::pair<std::string, std::string>>& imports, Exports& exports) {
  kavo_proto::CallOutcome outcome = kavo_proto::DispatchServerCall(InboundCall(function, imports));
  auto* values = std::get_if<kavo_proto::CallOutcome::Exports>(&outcome.content);
  if (values == nullptr) return;
  // Moved out, not copied: the serve loop encodes the values in place, without a copy either.
  for (auto& [name, value] : values->values) {
    std::string text;
    if (auto* bytes = std::get_if<kavo_proto::RfcValue::Bytes>(&value.content)) {
      text = std::move(bytes->data);
    } else if (auto* chars = std::get_if<kavo_proto::RfcValue::Text>(&value.content)) {
      text = std::move(chars->utf8);
    } else if (value.If<kavo_proto::RfcValue::ArrayText>() != nullptr) {
      exports.KeepElements(std::move(value));
    }
    if (name != "EV_XDATA" && !text.empty() && text.back() == '\0') text.pop_back();
    exports[name] = std::move(text);
  }
}

void Finish(benchmark::State& state, int64_t rows_per_iteration) {
  state.SetItemsProcessed(state.iterations() * rows_per_iteration);
}

void BM_StoreQuery(benchmark::State& state) {
  EnsureStore();
  for (auto _ : state) {
    kavo_nox::QueryResultSet result = global_store->Query(kSelect, 0);
    if (static_cast<int64_t>(result.rows.size()) != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(result);
  }
  Finish(state, kRows);
}

// The store query plus the EV_ROWS text joined on one thread into fresh memory: what a plain
// join costs, against which BM_HandlerQuery shows the way through the function interface.
void BM_StoreQueryJoined(benchmark::State& state) {
  EnsureStore();
  for (auto _ : state) {
    kavo_nox::QueryResultSet result = global_store->Query(kSelect, 0);
    size_t size = 2 + result.rows.size();
    for (const std::string& row : result.rows) size += row.size();
    std::string rows;
    rows.reserve(size);
    rows += '[';
    for (size_t i = 0; i < result.rows.size(); ++i) {
      if (i > 0) rows += ',';
      rows += result.rows[i];
    }
    rows += ']';
    if (static_cast<int64_t>(result.rows.size()) != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  Finish(state, kRows);
}

void BM_HandlerQuery(benchmark::State& state) {
  EnsureStore();
  for (auto _ : state) {
    Exports exports;
    Dispatch("Z_DUCKDB_QUERY", {{"IV_SQL", kSelect}}, exports);
    if (exports["EV_ROW_COUNT"] != std::to_string(kRows) || !exports["EV_ERROR"].empty()) {
      state.SkipWithError(("query failed: " + exports["EV_ERROR"]).c_str());
    }
    benchmark::DoNotOptimize(exports);
  }
  Finish(state, kRows);
}

// Store::Query and Z_DUCKDB_QUERY one after the other in every iteration, so that a shared
// machine's changing load falls on both alike; which of the two goes first alternates, since the
// second of a pair meets the heap the first has left (its freed rows, the arenas of DuckDB's
// threads) and would otherwise always be the one to pay for it. Counters: the mean milliseconds
// of each, the median, least and greatest of the per-iteration time ratios handler/store, and the
// medians of the iterations where the store went first and where the handler did.
void BM_QueryPairs(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  EnsureStore();
  const auto store_query = [&state] {
    kavo_nox::QueryResultSet result = global_store->Query(kSelect, 0);
    if (static_cast<int64_t>(result.rows.size()) != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(result);
  };
  const auto handler_query = [&state] {
    Exports exports;
    Dispatch("Z_DUCKDB_QUERY", {{"IV_SQL", kSelect}}, exports);
    if (exports["EV_ROW_COUNT"] != std::to_string(kRows) || !exports["EV_ERROR"].empty()) {
      state.SkipWithError(("query failed: " + exports["EV_ERROR"]).c_str());
    }
    benchmark::DoNotOptimize(exports);
  };
  const auto seconds = [](const auto& run) {
    const Clock::time_point start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  std::vector<double> store_first;
  std::vector<double> handler_first;
  double store_seconds = 0;
  double handler_seconds = 0;
  for (auto _ : state) {
    const bool store_goes_first = ratios.size() % 2 == 0;
    double store = 0;
    double handler = 0;
    if (store_goes_first) {
      store = seconds(store_query);
      handler = seconds(handler_query);
    } else {
      handler = seconds(handler_query);
      store = seconds(store_query);
    }
    store_seconds += store;
    handler_seconds += handler;
    ratios.push_back(handler / store);
    (store_goes_first ? store_first : handler_first).push_back(handler / store);
    state.SetIterationTime(store + handler);
  }
  if (ratios.empty()) return;
  const auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double iterations = static_cast<double>(ratios.size());
  state.counters["store_ms"] = 1000 * store_seconds / iterations;
  state.counters["handler_ms"] = 1000 * handler_seconds / iterations;
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["store_first"] = median(store_first);
  state.counters["handler_first"] = median(handler_first);
}

// The least the answer's text costs in fresh memory: after each Store::Query (untimed, as long as
// the handler's own query, so that the memory freed before has had the same time to be given
// back), a buffer of the joined EV_ROWS size is made ready for writing the way the engine makes
// it ready, written once and freed. Past the kept-buffer bound every Z_DUCKDB_QUERY of this size
// pays at least this; counter store_ms: the mean time of the untimed queries.
void BM_FreshAnswerMemory(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  EnsureStore();
  size_t bytes = 0;
  double store_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    {
      kavo_nox::QueryResultSet result = global_store->Query(kSelect, 0);
      bytes = 2 + result.rows.size();
      for (const std::string& row : result.rows) bytes += row.size();
    }
    const Clock::time_point queried = Clock::now();
    {
      std::string text;
      text.reserve(bytes + 1);
      kavo_nox::platform::PrepareForWriting(text.data(), bytes, 8);
      text.resize(bytes);
      std::fill(text.begin(), text.end(), 'x');
      benchmark::DoNotOptimize(text);
    }
    store_seconds += std::chrono::duration<double>(queried - start).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - queried).count());
  }
  state.counters["store_ms"] = 1000 * store_seconds / static_cast<double>(state.iterations());
  state.counters["answer_mb"] = static_cast<double>(bytes) / 1e6;
}

// The way of the 1,000,000-row EV_ROWS onto the wire alone: the reply encoded and cut into
// records onto a socket whose other end a thread reads and discards. Argument 0: the value as the
// handler leaves it, kept as its rows; 1: the same text joined into one buffer beforehand (not
// timed). Counter value_mb: the bytes of the value.
void BM_SendRows(benchmark::State& state) {
  EnsureStore();
  kavo_proto::RfcValue::ArrayText array;
  array.elements = global_store->Query(kSelect, 0).rows;
  array.size = kavo_proto::ArrayTextSize(array.elements);
  const double value_mb = static_cast<double>(array.size) / 1e6;
  kavo_proto::CallOutcome::Exports exports;
  if (state.range(0) == 1) {
    std::string joined = kavo_proto::JoinArrayText(array);
    joined.push_back('\0');  // a STRING export's wire bytes
    exports.values.push_back({"EV_ROWS", kavo_proto::RfcValue::Bytes{std::move(joined)}});
  } else {
    exports.values.push_back({"EV_ROWS", std::move(array)});
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread drain([peer = ends[1]] {
    std::vector<char> discarded(size_t{1} << 20);
    while (::read(peer, discarded.data(), discarded.size()) > 0) {
    }
  });
  kavo_proto::NiConnection connection;
  connection.socket = kavo_nox::platform::TcpSocket(ends[0]);
  connection.program_id = "BENCH";
  const kavo_proto::InboundCall call;
  for (auto _ : state) {
    if (kavo_proto::EncodeReply(connection, call, exports)) state.SkipWithError("send failed");
  }
  connection.socket.Close();
  drain.join();
  ::close(ends[1]);
  state.counters["value_mb"] = value_mb;
}

void BM_StoreCursor(benchmark::State& state) {
  EnsureStore();
  for (auto _ : state) {
    const kavo_nox::CursorOpenResult opened = global_store->OpenCursor(kSelect);
    int64_t rows = 0;
    size_t bytes = 0;
    for (;;) {
      kavo_nox::CursorPage page = global_store->Fetch(opened.handle, kPageRows);
      rows += page.fetched;
      bytes += page.xdata.size();
      if (page.done) break;
    }
    global_store->CloseCursor(opened.handle);
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
  Finish(state, kRows);
}

void BM_HandlerCursor(benchmark::State& state) {
  EnsureStore();
  const std::string page_rows = std::to_string(kPageRows);
  for (auto _ : state) {
    Exports opened;
    Dispatch("Z_DUCKDB_OPEN", {{"IV_SQL", kSelect}}, opened);
    const std::string handle = opened["EV_HANDLE"];
    int64_t rows = 0;
    size_t bytes = 0;
    for (;;) {
      Exports page;
      Dispatch("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}, {"IV_PAGE_ROWS", page_rows}}, page);
      if (!page["EV_ERROR"].empty()) {
        state.SkipWithError(("fetch failed: " + page["EV_ERROR"]).c_str());
        break;
      }
      rows += std::atoll(page["EV_FETCHED"].c_str());
      bytes += page["EV_XDATA"].size();
      if (page["EV_DONE"] == "X") break;
    }
    Exports closed;
    Dispatch("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}}, closed);
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
  Finish(state, kRows);
}

constexpr int kIterations = 3;
constexpr int kPairs = 8;
BENCHMARK(BM_StoreQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_StoreQueryJoined)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations);
BENCHMARK(BM_HandlerQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_QueryPairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_FreshAnswerMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kIterations);
BENCHMARK(BM_SendRows)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations);
BENCHMARK(BM_StoreCursor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_HandlerCursor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

// Keeps the mean real time per iteration of every run besides the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      seconds_[run.benchmark_name()] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
      counters_[run.benchmark_name()] = run.counters;
    }
  }

  // The ratio counters of a run of BM_QueryPairs.
  void PrintPairs(const char* what, const std::string& name) const {
    auto found = counters_.find(name);
    if (found == counters_.end()) return;
    const auto& c = found->second;
    std::printf(
        "%-34s store %6.0f ms   handler %6.0f ms   time ratio median %.3f (%.3f to %.3f; store "
        "first %.3f, handler first %.3f)   target under 1.10\n",
        what, c.at("store_ms").value, c.at("handler_ms").value, c.at("ratio_median").value,
        c.at("ratio_min").value, c.at("ratio_max").value, c.at("store_first").value,
        c.at("handler_first").value);
  }

  // The fresh memory of the answer's text against the query run before it: the least part of the
  // handler's time ratio above 1 that the kept-buffer bound leaves.
  void PrintFreshMemory(const char* what, const std::string& name) const {
    auto seconds = seconds_.find(name);
    auto counters = counters_.find(name);
    if (seconds == seconds_.end() || counters == counters_.end()) return;
    const double store_ms = counters->second.at("store_ms").value;
    std::printf(
        "%-34s %.0f MB made ready, written and freed in %.0f ms after a Store::Query of "
        "%.0f ms: %.3f of the query\n",
        what, counters->second.at("answer_mb").value, 1000 * seconds->second, store_ms,
        1000 * seconds->second / store_ms);
  }

  // Rows/s of the baseline and of the measured run, and their time ratio measured/baseline.
  void PrintRatio(const char* what, const std::string& measured,
                  const std::string& baseline) const {
    auto m = seconds_.find(measured);
    auto b = seconds_.find(baseline);
    if (m == seconds_.end() || b == seconds_.end()) return;
    std::printf("%-34s baseline %10.0f rows/s   measured %10.0f rows/s   time ratio %.3f\n", what,
                kRows / b->second, kRows / m->second, m->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, benchmark::UserCounters> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  setenv("KAVO_NOX_LOG_LEVEL", "warn", 0);  // no request line per call in the figures
  kavo_nox::Logger::Instance().ConfigureFromEnv();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  std::printf("Handler layer on top of the store (target: time ratio under 1.10):\n");
  reporter.PrintRatio("Z_DUCKDB_QUERY / Store::Query", "BM_HandlerQuery/iterations:3/real_time",
                      "BM_StoreQuery/iterations:3/real_time");
  reporter.PrintRatio("  EV_ROWS join / Store::Query", "BM_StoreQueryJoined/iterations:3/real_time",
                      "BM_StoreQuery/iterations:3/real_time");
  reporter.PrintRatio("  Z_DUCKDB_QUERY / join", "BM_HandlerQuery/iterations:3/real_time",
                      "BM_StoreQueryJoined/iterations:3/real_time");
  reporter.PrintPairs("  the same, paired per iteration", "BM_QueryPairs/iterations:8/manual_time");
  reporter.PrintFreshMemory("  a joined answer in fresh memory",
                            "BM_FreshAnswerMemory/iterations:3/manual_time");
  reporter.PrintRatio("  send path: rows kept / joined", "BM_SendRows/0/iterations:3/real_time",
                      "BM_SendRows/1/iterations:3/real_time");
  reporter.PrintRatio("OPEN/FETCH/CLOSE / cursor pages", "BM_HandlerCursor/iterations:3/real_time",
                      "BM_StoreCursor/iterations:3/real_time");
  kavo_nox::ShutdownStore();
  benchmark::Shutdown();
  return 0;
}
