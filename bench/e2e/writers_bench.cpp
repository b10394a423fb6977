// What the store's table locks cost callers, through the whole kavo_nox_server binary: the
// benchmark plays the gateway on 127.0.0.1 and starts the server as a child process, its database
// a file in a temporary folder of its own. Every figure is a ratio of two measurements of the
// same run, printed with its smallest, median and largest value over the pairs:
//
// 1. Five registrations, each calling Z_DUCKDB_QUERY with "INSERT INTO t<i> VALUES (1, 0)" and
//    "UPDATE t<i> SET n = n + 1 WHERE id = 0" in turn on a table of its own: calls per second of
//    this build's server against a baseline server binary, one whose store takes no table locks.
//    Both servers run side by side; the pairs alternate which of them goes first, each run starts
//    on tables created anew and after a few untimed calls, and makes the same calls. Per pair
//    this build's calls per second / the baseline's (target >= 0.9), and the servers' CPU time
//    per call (medians).
// 2. "UPDATE table_a SET n = n + 1 WHERE id = 0" back to back on one registration while another
//    registration's Z_DUCKDB_INGEST loads 1,000,000 rows into table_b (one plain asXML payload,
//    insert mode): the median latency of the updates that started after the whole ingest call was
//    sent and ended before its reply arrived, against the median of the same updates on the idle
//    server right before and right after (target <= 1.5). One pair per round, on tables created
//    anew.
// 3. The same with the ingest into table_a itself (reported, no target): the updates of table_a
//    wait while the ingest commits its rows to table_a.
// Rows 2 and 3 take turns, round by round, on one server of this build; with a baseline, row 2 is
// measured on it as well, in the same turns (reported: what the machine alone adds).
//
// Every reply is checked (EV_ERROR empty; the ingest's EV_ROWS_AFFECTED 1000000), and after each
// run and round the tables must hold what the calls wrote (a row per insert, a count per update);
// a failed call ends the benchmark with exit code 1 and the server's last log lines.
//
// KAVO_BASELINE_SERVER_BIN names the baseline binary; without it row 1 prints this build's calls
// per second only. KAVO_SERVER_BIN names this build's binary (default: the one of this build
// tree). KAVO_BENCH_PAIRS (default 7) and KAVO_BENCH_ROUNDS (default 5) set how many pairs row 1
// and rounds rows 2 and 3 measure.
// Run: build/release/bench/e2e/bench_e2e_writers_bench
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/gateway_driver.h"
#include "bench/support/load_average.h"
#include "bench/support/paired_ratio.h"
#include "bench/support/rfc_call.h"
#include "bench/support/server_child.h"
#include "platform/socket.h"
#include "store/asxml_writer.h"

namespace {

using kavo_bench::Median;

namespace platform = kavo_nox::platform;
using Clock = std::chrono::steady_clock;
using kavo_bench::DecodedReply;

constexpr int kWriters = 5;
constexpr int kCallsPerWriter = 400;  // per run: 200 inserts and 200 updates
constexpr int kWarmUpCallsPerWriter = 40;
constexpr int kDefaultPairs = 7;
constexpr int kDefaultRounds = 5;
constexpr int kIngestRows = 1000000;
constexpr int kWarmUpUpdates = 20;
constexpr int kIdleUpdates = 300;
// The ingest's reply comes once all its rows are in; on a busy machine that can take a while.
constexpr auto kIngestReadTimeout = std::chrono::seconds(600);

constexpr char kIngestedRows[] = "1000000";
constexpr char kCreateIngestTables[] =
    "CREATE OR REPLACE TABLE table_a (id BIGINT, n BIGINT, name VARCHAR);"
    "INSERT INTO table_a VALUES (0, 0, 'updated');"
    "CREATE OR REPLACE TABLE table_b (id BIGINT, n BIGINT, name VARCHAR)";
constexpr char kUpdateTableA[] = "UPDATE table_a SET n = n + 1 WHERE id = 0";
constexpr char kCheckIngestTables[] =
    "SELECT (SELECT count(*) FROM table_a)::BIGINT AS a_rows, (SELECT n FROM table_a WHERE id = "
    "0)::BIGINT AS updates, (SELECT count(*) FROM table_b)::BIGINT AS b_rows";

// A call that failed or was not answered as the server should answer it.
class BenchFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int CountFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : fallback;
}

double Microseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// A STRING export's text: its value without the closing zero byte.
std::string TextOf(const DecodedReply& reply, std::string_view name) {
  const std::optional<std::string_view> value = reply.Export(name);
  if (!value) throw BenchFailure("the reply lacks " + std::string(name));
  std::string_view text = *value;
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

std::string QueryFrames(const std::string& sql) {
  return kavo_bench::CallFrames("Z_DUCKDB_QUERY", {{"IV_SQL", sql}}, {"EV_ROWS", "EV_ERROR"});
}

// ---- A server and its callers --------------------------------------------------------------

// One registration of a server, called by one thread at a time.
class Caller {
 public:
  Caller(platform::TcpSocket& socket, const kavo_bench::ChildProcess& server)
      : socket_(socket), reader_(socket), server_(server) {}

  void Send(std::string_view frames, const char* what) {
    if (!kavo_bench::WriteAll(socket_, frames)) Fail(what, "the call could not be sent");
  }

  DecodedReply Receive(const char* what) {
    std::string frames;
    if (!kavo_bench::ReadReply(reader_, &frames)) {
      Fail(what, "no reply: the connection broke off or the read timed out");
    }
    std::string error;
    std::optional<DecodedReply> reply = kavo_bench::DecodeReply(frames, error);
    if (!reply) Fail(what, error);
    return std::move(*reply);
  }

  // Calls Z_DUCKDB_QUERY with the SQL of frames (QueryFrames); returns EV_ROWS. Fails unless
  // EV_ERROR is empty.
  std::string Query(std::string_view frames, const char* what) {
    Send(frames, what);
    const DecodedReply reply = Receive(what);
    if (const std::string error = TextOf(reply, "EV_ERROR"); !error.empty()) Fail(what, error);
    return TextOf(reply, "EV_ROWS");
  }

  // Query whose EV_ROWS must be expected_rows.
  void Expect(std::string_view frames, const std::string& expected_rows, const char* what) {
    if (const std::string rows = Query(frames, what); rows != expected_rows) {
      Fail(what, "EV_ROWS is " + rows + ", not " + expected_rows);
    }
  }

  [[noreturn]] void Fail(const char* what, const std::string& error) const {
    throw BenchFailure(std::string(what) + ": " + error + "\nthe server's last output:\n" +
                       server_.LogTail());
  }

  platform::TcpSocket& socket() { return socket_; }

 private:
  platform::TcpSocket& socket_;
  kavo_bench::FrameReader reader_;
  const kavo_bench::ChildProcess& server_;
};

// A folder of its own in the temporary directory, removed with everything in it on destruction.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string path =
        (std::filesystem::temp_directory_path() / "kavo-writers-bench-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) throw BenchFailure("cannot create a temporary folder");
    path_ = path;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A server child on a database file in a temporary folder of its own, removed once the server
// has stopped.
class BenchServer {
 public:
  BenchServer(const std::string& label, const std::string& binary, int registrations) {
    const kavo_bench::ServerLaunch launch{binary, (folder_.path() / "writers.duckdb").string(),
                                          registrations, KAVO_BENCH_HOME};
    std::string error;
    child_.emplace(launch, KAVO_BENCH_BUILD_DIR, connections_, error);
    if (!error.empty()) throw BenchFailure(label + " server at " + binary + ": " + error);
    for (platform::TcpSocket& socket : connections_) {
      callers_.push_back(std::make_unique<Caller>(socket, *child_));
    }
  }

  Caller& caller(int registration) { return *callers_.at(static_cast<size_t>(registration)); }
  int64_t CpuNanoseconds() const { return child_->CpuNanoseconds().value_or(0); }
  void ClearLog() { child_->ClearLog(); }

 private:
  // Destroyed from the last: the callers, the server (stopped), its connections, its folder.
  TemporaryFolder folder_;
  std::vector<platform::TcpSocket> connections_;
  std::optional<kavo_bench::ChildProcess> child_;
  std::vector<std::unique_ptr<Caller>> callers_;
};

// ---- Row 1: five writers, each on its own table --------------------------------------------

struct WriterCalls {
  std::string create_tables;         // every writer's table, created anew with row id 0
  std::vector<std::string> inserts;  // per writer
  std::vector<std::string> updates;  // per writer
  std::vector<std::string> checks;   // per writer: its table's rows and row 0's n
};

WriterCalls MakeWriterCalls() {
  WriterCalls calls;
  std::string create;
  for (int i = 0; i < kWriters; ++i) {
    const std::string table = "t" + std::to_string(i);
    create += "CREATE OR REPLACE TABLE " + table + " (id BIGINT, n BIGINT);INSERT INTO " + table +
              " VALUES (0, 0);";
    calls.inserts.push_back(QueryFrames("INSERT INTO " + table + " VALUES (1, 0)"));
    calls.updates.push_back(QueryFrames("UPDATE " + table + " SET n = n + 1 WHERE id = 0"));
    calls.checks.push_back(
        QueryFrames("SELECT count(*)::BIGINT AS row_count, max(n)::BIGINT AS n FROM " + table));
  }
  calls.create_tables = QueryFrames(create);
  return calls;
}

struct WriterRun {
  double calls_per_second = 0;
  double cpu_us_per_call = 0;  // the server's, all its threads
};

// Each writer's count calls (INSERT and UPDATE in turn, INSERT first) on its own registration,
// all writers at once; returns the seconds from their start to the last reply.
double WriteConcurrently(BenchServer& server, const WriterCalls& calls, int count) {
  std::latch start(kWriters + 1);
  std::vector<std::exception_ptr> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Caller& caller = server.caller(i);
      start.arrive_and_wait();
      try {
        for (int k = 0; k < count; ++k) {
          if (k % 2 == 0) {
            caller.Query(calls.inserts[i], "an INSERT of a writer");
          } else {
            caller.Query(calls.updates[i], "an UPDATE of a writer");
          }
        }
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  start.arrive_and_wait();
  const Clock::time_point began = Clock::now();
  for (std::thread& writer : writers) writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return seconds;
}

// One run of row 1 on server: the tables created anew and kWarmUpCallsPerWriter calls of each
// writer (untimed: the server may have slept while the other ran), then each writer's
// kCallsPerWriter calls, timed, and the tables checked.
WriterRun RunWriters(BenchServer& server, const WriterCalls& calls) {
  server.ClearLog();
  server.caller(0).Query(calls.create_tables, "creating the writers' tables");
  WriteConcurrently(server, calls, kWarmUpCallsPerWriter);
  const int64_t cpu_at_start = server.CpuNanoseconds();
  const double seconds = WriteConcurrently(server, calls, kCallsPerWriter);
  const int64_t cpu = server.CpuNanoseconds() - cpu_at_start;
  // Every insert added a row and every update counted up row 0's n.
  const int inserts = (kWarmUpCallsPerWriter + 1) / 2 + (kCallsPerWriter + 1) / 2;
  const int updates = kWarmUpCallsPerWriter / 2 + kCallsPerWriter / 2;
  const std::string expected =
      "[{\"row_count\":" + std::to_string(1 + inserts) + ",\"n\":" + std::to_string(updates) + "}]";
  for (int i = 0; i < kWriters; ++i) {
    server.caller(0).Expect(calls.checks[i], expected, "checking a writer's table");
  }
  const double total = static_cast<double>(kWriters) * kCallsPerWriter;
  return WriterRun{total / seconds, static_cast<double>(cpu) / 1e3 / total};
}

void MeasureWriters(const std::string& binary, const char* baseline_binary, int pairs) {
  kavo_bench::PrintLoadAverage();
  std::printf(
      "row 1: five registrations, each inserting into and updating its own table "
      "(Z_DUCKDB_QUERY, one row per statement, database file), %d calls per run\n",
      kWriters * kCallsPerWriter);
  std::fflush(stdout);
  const WriterCalls calls = MakeWriterCalls();
  BenchServer ours("this build's", binary, kWriters);
  std::optional<BenchServer> baseline;
  if (baseline_binary != nullptr) baseline.emplace("the baseline", baseline_binary, kWriters);
  // A first run of each, not counted: caches, DuckDB's threads, the database file.
  RunWriters(ours, calls);
  if (baseline) RunWriters(*baseline, calls);

  std::vector<double> ratios, our_rates, our_cpu, baseline_cpu;
  for (int pair = 0; pair < pairs; ++pair) {
    const bool ours_first = pair % 2 == 0;
    std::optional<WriterRun> base;
    if (baseline && !ours_first) base = RunWriters(*baseline, calls);
    const WriterRun own = RunWriters(ours, calls);
    if (baseline && ours_first) base = RunWriters(*baseline, calls);
    our_rates.push_back(own.calls_per_second);
    our_cpu.push_back(own.cpu_us_per_call);
    if (!base) {
      std::printf("  run %d: this build %.0f calls/s\n", pair + 1, own.calls_per_second);
      continue;
    }
    baseline_cpu.push_back(base->cpu_us_per_call);
    ratios.push_back(own.calls_per_second / base->calls_per_second);
    std::printf(
        "  pair %d (%s first): this build %.0f calls/s, baseline %.0f calls/s: ratio %.2f\n",
        pair + 1, ours_first ? "this build" : "baseline", own.calls_per_second,
        base->calls_per_second, ratios.back());
    std::fflush(stdout);
  }
  if (!baseline) {
    std::printf(
        "five registrations inserting into and updating their own tables: this build %.0f "
        "calls/s (median of %d runs), server CPU %.1f us per call; the ratio (target >= 0.9) "
        "needs a baseline server binary in KAVO_BASELINE_SERVER_BIN\n",
        Median(our_rates), pairs, Median(our_cpu));
    return;
  }
  kavo_bench::PrintRatio(
      "five registrations inserting into and updating their own tables, this build against the "
      "baseline (calls/s ratio)",
      kavo_bench::SpreadOf(ratios), pairs, ">= 0.9");
  std::printf("  server CPU per call (medians): this build %.1f us, baseline %.1f us\n",
              Median(our_cpu), Median(baseline_cpu));
}

// ---- Rows 2 and 3: an UPDATE while another registration ingests ------------------------------

std::string IngestDocument() {
  kavo_nox::SxmlWriter writer({"ID", "N", "NAME"});
  for (int i = 1; i <= kIngestRows; ++i) {
    const std::string id = std::to_string(i);
    const std::string name = "name-" + id;
    writer.BeginRow();
    writer.WriteColumn(0, id.data(), id.size());
    writer.WriteColumn(1, "0", 1);
    writer.WriteColumn(2, name.data(), name.size());
    writer.EndRow();
  }
  return writer.Finish();
}

std::string IngestFrames(const std::string& target, const std::string& document) {
  return kavo_bench::CallFrames(
      "Z_DUCKDB_INGEST", {{"IV_TARGET", target}, {"IV_MODE", "INSERT"}, {"IV_XDATA", document}},
      {"EV_ROWS_AFFECTED", "EV_ERROR"});
}

struct Round {
  double idle_median_us = 0;
  double busy_median_us = 0;
  double busy_max_us = 0;
  size_t busy_updates = 0;
  double ingest_seconds = 0;
};

// One round of row 2 or 3 on server: updates of table_a back to back while ingest_frames runs on
// another registration (an ingest into ingest_target), only those within the ingest call counted,
// against kIdleUpdates updates of table_a on the idle server, half before and half after, each
// half on table_a and table_b created anew.
Round IngestRound(BenchServer& server, const std::string& ingest_target,
                  const std::string& ingest_frames) {
  static const std::string create = QueryFrames(kCreateIngestTables);
  static const std::string update = QueryFrames(kUpdateTableA);
  static const std::string check = QueryFrames(kCheckIngestTables);
  server.ClearLog();
  Caller& updater = server.caller(0);
  Caller& ingester = server.caller(1);
  // Tables created anew, then updates on the idle server: the first ones not timed.
  std::vector<double> idle;
  const auto measure_idle = [&] {
    updater.Query(create, "creating table_a and table_b");
    for (int i = 0; i < kWarmUpUpdates + kIdleUpdates / 2; ++i) {
      const Clock::time_point start = Clock::now();
      updater.Query(update, "an UPDATE of table_a on the idle server");
      if (i >= kWarmUpUpdates) idle.push_back(Microseconds(Clock::now() - start));
    }
  };
  measure_idle();

  struct Span {
    Clock::time_point start;
    Clock::time_point end;
  };
  std::vector<Span> updates;
  std::atomic<bool> ingest_done{false};
  Clock::time_point sent, replied;
  std::exception_ptr ingest_failure;
  std::thread ingest([&] {
    try {
      ingester.Send(ingest_frames, "the ingest");
      sent = Clock::now();
      const DecodedReply reply = ingester.Receive("the ingest");
      replied = Clock::now();
      if (const std::string error = TextOf(reply, "EV_ERROR"); !error.empty()) {
        ingester.Fail("the ingest", error);
      }
      if (const std::string rows = TextOf(reply, "EV_ROWS_AFFECTED"); rows != kIngestedRows) {
        ingester.Fail("the ingest", "EV_ROWS_AFFECTED is " + rows + ", not " + kIngestedRows);
      }
    } catch (...) {
      ingest_failure = std::current_exception();
    }
    ingest_done = true;
  });
  std::exception_ptr update_failure;
  try {
    while (!ingest_done.load()) {
      const Clock::time_point start = Clock::now();
      updater.Query(update, "an UPDATE of table_a during the ingest");
      updates.push_back({start, Clock::now()});
    }
  } catch (...) {
    update_failure = std::current_exception();
  }
  ingest.join();
  if (ingest_failure) std::rethrow_exception(ingest_failure);
  if (update_failure) std::rethrow_exception(update_failure);
  const bool into_a = ingest_target == "table_a";
  const size_t update_count = kWarmUpUpdates + kIdleUpdates / 2 + updates.size();
  updater.Expect(check,
                 "[{\"a_rows\":" + std::to_string(1 + (into_a ? kIngestRows : 0)) +
                     ",\"updates\":" + std::to_string(update_count) +
                     ",\"b_rows\":" + std::to_string(into_a ? 0 : kIngestRows) + "}]",
                 "checking table_a and table_b after the ingest");
  // The idle updates come before and after the ingest, so that a change of the machine's load
  // during the round reaches both sides of its ratio.
  measure_idle();

  std::vector<double> busy;
  for (const Span& span : updates) {
    if (span.start >= sent && span.end <= replied)
      busy.push_back(Microseconds(span.end - span.start));
  }
  if (busy.empty()) throw BenchFailure("no UPDATE of table_a ran entirely within the ingest");
  Round round;
  round.idle_median_us = Median(idle);
  round.busy_median_us = Median(busy);
  round.busy_max_us = *std::max_element(busy.begin(), busy.end());
  round.busy_updates = busy.size();
  round.ingest_seconds = std::chrono::duration<double>(replied - sent).count();
  return round;
}

// One of the rows 2 and 3: its rounds on one server, an ingest into one table each.
class IngestRow {
 public:
  IngestRow(std::string label, std::string tag, BenchServer& server, std::string target,
            const std::string& document)
      : label_(std::move(label)),
        tag_(std::move(tag)),
        server_(server),
        target_(std::move(target)),
        ingest_(IngestFrames(target_, document)) {}

  // Measures a round and prints its line.
  void MeasureRound(int number) {
    const Round round = IngestRound(server_, target_, ingest_);
    ratios_.push_back(round.busy_median_us / round.idle_median_us);
    std::printf(
        "  round %d, %s: UPDATE median %.0f us during the ingest (%zu updates, longest %.0f us, "
        "ingest %.2f s) against %.0f us idle: ratio %.2f\n",
        number, tag_.c_str(), round.busy_median_us, round.busy_updates, round.busy_max_us,
        round.ingest_seconds, round.idle_median_us, ratios_.back());
    std::fflush(stdout);
  }

  void Print(const char* target) const {
    kavo_bench::PrintRatio(label_.c_str(), kavo_bench::SpreadOf(ratios_),
                           static_cast<int>(ratios_.size()), target);
  }

 private:
  std::string label_;
  std::string tag_;
  BenchServer& server_;
  std::string target_;
  std::string ingest_;
  std::vector<double> ratios_;  // per round: median during the ingest / median idle
};

void MeasureIngests(const std::string& binary, const char* baseline_binary, int rounds) {
  kavo_bench::PrintLoadAverage();
  std::printf(
      "rows 2 and 3: UPDATE of one row of table_a on one registration while another "
      "registration ingests 1,000,000 rows (Z_DUCKDB_INGEST, plain asXML, insert mode)\n");
  const std::string document = IngestDocument();
  std::printf("  the ingest's payload: %zu bytes\n", document.size());
  std::fflush(stdout);
  BenchServer ours("this build's", binary, 2);
  std::optional<BenchServer> baseline;
  if (baseline_binary != nullptr) baseline.emplace("the baseline", baseline_binary, 2);
  for (BenchServer* server : {&ours, baseline ? &*baseline : nullptr}) {
    if (server != nullptr &&
        platform::SetReadTimeout(server->caller(1).socket(), kIngestReadTimeout)) {
      throw BenchFailure("cannot set the ingest's read time-out");
    }
  }

  IngestRow other_table(
      "UPDATE of table_a during an ingest into table_b against the idle server (median latency "
      "ratio)",
      "ingest into table_b", ours, "table_b", document);
  IngestRow same_table(
      "UPDATE of table_a during an ingest into table_a against the idle server (median latency "
      "ratio)",
      "ingest into table_a", ours, "table_a", document);
  std::optional<IngestRow> other_table_on_baseline;
  if (baseline) {
    other_table_on_baseline.emplace(
        "the baseline: UPDATE of table_a during an ingest into table_b against the idle server "
        "(median latency ratio)",
        "the baseline, ingest into table_b", *baseline, "table_b", document);
  }
  for (int round = 1; round <= rounds; ++round) {
    other_table.MeasureRound(round);
    same_table.MeasureRound(round);
    if (other_table_on_baseline) other_table_on_baseline->MeasureRound(round);
  }
  other_table.Print("<= 1.5");
  same_table.Print("none; reported");
  if (other_table_on_baseline) other_table_on_baseline->Print("none; reported");
}

}  // namespace

int main() {
  kavo_bench::PrintLoadAverage();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, kavo_bench::StopChildrenOnSignal);
  ::signal(SIGTERM, kavo_bench::StopChildrenOnSignal);
  const std::string binary = kavo_bench::ServerBinaryOf(KAVO_BENCH_BUILD_DIR);
  const char* baseline = std::getenv("KAVO_BASELINE_SERVER_BIN");
  if (baseline != nullptr && *baseline == '\0') baseline = nullptr;
  std::printf("this build's server: %s\nbaseline server: %s\n", binary.c_str(),
              baseline != nullptr ? baseline : "none (KAVO_BASELINE_SERVER_BIN is not set)");
  try {
    MeasureWriters(binary, baseline, CountFromEnvironment("KAVO_BENCH_PAIRS", kDefaultPairs));
    MeasureIngests(binary, baseline, CountFromEnvironment("KAVO_BENCH_ROUNDS", kDefaultRounds));
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "writers benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
