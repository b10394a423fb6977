// What a capture costs the calling RFC thread while the network is stalled (the first send is
// held, so events only pile up), against the baseline of building the caller's own property
// map. Capturing must stay a small multiple of that: it never waits for the network.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/posthog_telemetry.h"
#include "telemetry/telemetry_json.h"

namespace kavo_nox {
namespace {

// Fewer than the pending limit, so that every measured capture is queued, not dropped.
constexpr int kCapturesPerClient = 5000;

TelemetryProperties CallerProperties() {
  return TelemetryProperties{{"fm", TelemetryValue::FromString("Z_DUCKDB_QUERY")},
                             {"status_class", TelemetryValue::FromString("2xx")},
                             {"duration_ms", TelemetryValue::FromDouble(12.5)},
                             {"install_kind", TelemetryValue::FromString("server")}};
}

// A send that does not return until the client is torn down: a stalled network.
class StalledTransport {
 public:
  TelemetryTransport Transport() {
    return [this](const std::string&, const std::string&, const std::vector<TelemetryEvent>&) {
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait(lock, [this] { return release_; });
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

struct StalledClient {
  StalledClient() {
    PostHogClientOptions options;
    options.transport = transport.Transport();
    client = std::make_unique<PostHogTelemetry>(std::move(options));
  }
  ~StalledClient() {
    transport.Release();
    client->Shutdown();
  }
  StalledTransport transport;
  std::unique_ptr<PostHogTelemetry> client;
};

void BM_BuildCallerProperties(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CallerProperties());
  state.SetItemsProcessed(state.iterations());
}

void BM_CaptureWhileSendStalled(benchmark::State& state) {
  auto stalled = std::make_unique<StalledClient>();
  int captured = 0;
  for (auto _ : state) {
    if (captured == kCapturesPerClient) {
      state.PauseTiming();
      stalled = std::make_unique<StalledClient>();
      captured = 0;
      state.ResumeTiming();
    }
    stalled->client->CaptureFeatureUsed("rfc_call", CallerProperties());
    ++captured;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BatchBodyOf250Events(benchmark::State& state) {
  std::vector<TelemetryEvent> events(PostHogTelemetry::kMaxBatchEvents,
                                     TelemetryEvent{"feature_used", std::string(64, 'a'),
                                                    CallerProperties(), "2026-05-04T10:20:30Z"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildBatchBody("phc_key", events, 0, events.size()));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

BENCHMARK(BM_BuildCallerProperties);
BENCHMARK(BM_CaptureWhileSendStalled);
BENCHMARK(BM_BatchBodyOf250Events);

// Prints the usual table, then the cost of a capture relative to building its properties.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_per_item_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    auto baseline = seconds_per_item_.find("BM_BuildCallerProperties");
    auto capture = seconds_per_item_.find("BM_CaptureWhileSendStalled");
    if (baseline == seconds_per_item_.end() || capture == seconds_per_item_.end()) return;
    std::printf(
        "capture with the network stalled takes %.1fx the time of building its properties\n",
        capture->second / baseline->second);
  }

 private:
  std::map<std::string, double> seconds_per_item_;
};

}  // namespace
}  // namespace kavo_nox

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavo_nox::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
