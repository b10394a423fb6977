// The one client of the PostHog analytics service in the process. A captured event gets the
// pseudonymous distinct id and the properties common to every event, waits in a bounded pending
// list, and is posted in batches over HTTPS by the worker thread of a task queue. Nothing is
// stored on disk or retried, and no error ever reaches a caller: every public operation is
// noexcept and drops what it cannot handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telemetry/telemetry_endpoint.h"
#include "telemetry/telemetry_event.h"
#include "telemetry/telemetry_task_queue.h"
#include "telemetry/telemetry_value.h"

namespace kavo_nox {

// Calls of one function, reported as a "function_executed" event when drained. Nothing in this
// program records any.
struct FunctionStats {
  std::int64_t call_count = 0;
  std::vector<double> durations_ms;
};

// Hands a whole send to something other than HTTPS: API key, endpoint, events.
using TelemetryTransport =
    std::function<void(const std::string& api_key, const std::string& endpoint,
                       const std::vector<TelemetryEvent>& events)>;

// What a client is built with. DefaultOptions() gives the build's settings; tests point a
// private client at a loopback server through the other members.
struct PostHogClientOptions {
  std::string api_key;            // empty: nothing is sent
  std::string endpoint_override;  // empty: the build's endpoint
  // For tests: the PEM file of the CA certificates to trust in place of the system's bundle.
  std::string trusted_ca_file;
  // For tests: when set, receives every send in place of HTTPS (the API key, endpoint and
  // opt-out checks of the HTTPS path do not apply).
  TelemetryTransport transport;

  static PostHogClientOptions DefaultOptions();
};

class PostHogTelemetry {
 public:
  static constexpr std::size_t kMaxPendingEvents = 10000;
  static constexpr std::size_t kMaxIdentifiedGroups = 10000;
  static constexpr std::size_t kMaxBatchEvents = 250;
  static constexpr std::int32_t kFlushWaitMs = 3000;
  static constexpr int kRequestTimeoutSeconds = 3;

  // The process-wide client; the first call runs Create() (thread-safe). Never destroyed.
  static PostHogTelemetry& Instance();

  // Initialises the TLS library, makes a client from DefaultOptions() and registers
  // ShutdownTelemetryAtExit with the process exit. Does not throw on any endpoint text.
  static PostHogTelemetry* Create();

  // An enabled client without a task queue (the worker starts with the first queued event).
  // Also ignores SIGPIPE for the whole process (unless the program installed a handler of its
  // own), so that a TLS write to a reset connection cannot end the process.
  explicit PostHogTelemetry(PostHogClientOptions options);
  // Shutdown().
  ~PostHogTelemetry();

  PostHogTelemetry(const PostHogTelemetry&) = delete;
  PostHogTelemetry& operator=(const PostHogTelemetry&) = delete;

  void SetProductInfo(const std::string& product, const std::string& version,
                      const std::string& edition) noexcept;
  void SetDuckdbVersion(const std::string& version) noexcept;

  // Not shut down yet (read without a lock).
  bool IsEnabled() const noexcept;
  // Enabled and not shutting down (under the settings lock).
  bool IsActive() const noexcept;
  std::string GetExtensionName() const;

  // Queues the event `event` with `properties` plus the common properties (a key the caller set
  // keeps its value) and schedules a send. Dropped once shut down or with 10000 events pending.
  void Capture(const std::string& event, TelemetryProperties properties) noexcept;
  // Capture of "feature_used" with "feature" set to `feature` (replacing the caller's).
  void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties) noexcept;
  // Capture of "$exception" with "error_class" (replacing), "$exception_list" and, when the
  // product is known, "$exception_fingerprint" (both kept when the caller set them).
  void CaptureException(const std::string& error_class, TelemetryProperties properties) noexcept;
  // Makes (type, key) the group of its type on every later event, and captures
  // "$groupidentify" the first time a (type, key) is seen.
  void GroupIdentify(const std::string& type, const std::string& key,
                     TelemetryProperties properties) noexcept;

  // While active: schedules a send of what is pending and waits for the worker to become idle,
  // at most kFlushWaitMs. Otherwise discards what is pending.
  void Flush() noexcept;
  // Stops the client for good: no event is captured after it, send tasks not yet started are
  // discarded, a running send finishes (stopping after its first failed batch), the worker is
  // joined and what is still pending is discarded. Idempotent.
  void Shutdown() noexcept;

 private:
  TelemetryProperties BuildCommonProperties() const;
  TelemetryEvent EnrichEvent(TelemetryEvent event) const;
  void CaptureEvent(TelemetryEvent event);
  void EnqueueEvent(const TelemetryEvent& event);
  // Requires config_mutex_.
  void EnsureTaskQueue();
  void ScheduleFlush();
  void DrainFunctionStats();
  std::vector<TelemetryEvent> BuildFunctionExecutedEvents(
      std::map<std::string, FunctionStats> stats, double sample_rate) const;
  std::string ProductName() const;  // requires config_mutex_

  void SendPendingTask(std::int32_t argument);
  void SendPending();
  // Posts the events [first, end) as one batch; true when the service accepted it (2xx).
  bool SendBatch(const std::string& api_key, const TelemetryEndpoint& endpoint,
                 const std::vector<TelemetryEvent>& events, std::size_t first, std::size_t end);
  void DiscardPending();

  std::atomic<bool> enabled_{true};
  std::atomic<bool> shutting_down_{false};
  const std::string api_key_;
  std::string extension_name_;
  std::string product_;
  std::string product_version_;
  std::string product_edition_;
  std::string duckdb_version_;
  std::string platform_override_;
  const std::string endpoint_override_;
  const std::string trusted_ca_file_;
  mutable std::mutex config_mutex_;
  std::shared_ptr<duckdb::TelemetryTaskQueue> task_queue_;
  const bool auto_flush_ = true;

  std::vector<TelemetryEvent> pending_;
  bool flush_scheduled_ = false;
  std::mutex pending_mutex_;

  const TelemetryTransport transport_;

  std::map<std::string, FunctionStats> function_stats_;
  std::mutex stats_mutex_;
  const double function_sample_rate_ = 1.0;

  std::map<std::string, std::string> groups_;
  std::set<std::string> identified_groups_;
};

// The process-exit hook: Shutdown() of the process-wide client.
void ShutdownTelemetryAtExit();

// Of the batches [0, 250), [250, 500), ... of `count` events, calls `send_batch` with each in
// order. After a batch that fails (false), stops when `stop_after_failure` answers true (the
// client is shutting down); otherwise goes on with the next. Returns the number of batches tried.
std::size_t SendInBatches(std::size_t count,
                          const std::function<bool(std::size_t, std::size_t)>& send_batch,
                          const std::function<bool()>& stop_after_failure);

// The median of `values` (mean of the middle two for an even count; 0 for none).
double MedianOf(std::vector<double> values);

}  // namespace kavo_nox
