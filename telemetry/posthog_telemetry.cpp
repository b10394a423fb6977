/*
 * Client that records telemetry events, adds the common properties of the process to each, buffers
 * them in pending_ and has them posted by a task on a TelemetryTaskQueue that is created on first
 * use. config_mutex_ guards the settings, the queue and the enabled and shutting-down flags as a
 * pair; pending_mutex_ guards pending_ and flush_scheduled_; stats_mutex_ guards the per-function
 * statistics, which DrainFunctionStats turns into function_executed events before a send is
 * scheduled. flush_scheduled_ keeps at most one send task queued, and SendPending clears it when
 * it takes the buffer. Instance builds the one process-wide client, never deleted, and registers
 * ShutdownTelemetryAtExit so that at exit the queue is stopped and anything unsent is dropped.
 */
#include "telemetry/posthog_telemetry.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "kavo_build_settings.h"
#include "telemetry/telemetry_identity.h"
#include "telemetry/telemetry_json.h"

namespace kavo_nox {
namespace {

constexpr char kGroupKeySeparator = '\x1f';
constexpr std::int64_t kTelemetrySchema = 2;

// Left alone when the program installed a handler of its own.
void IgnoreBrokenPipeSignal() noexcept {
  struct sigaction current {};
  // A handler that uses SA_SIGINFO or is anything but the default is left as it is; only the
  // default, which ends the process on a write to a closed socket, is replaced by SIG_IGN, so a
  // broken connection turns into a failed write.
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// Computed by the first caller and kept for the life of the process; two first callers get the
// same answer, so the race between them is harmless.
bool CachedIsRunningInCi() {
  // -1 means not computed yet; every later call sees 0 or 1.
  static std::atomic<int> cached{-1};
  int value = cached.load();
  if (value < 0) {
    value = IsRunningInCi() ? 1 : 0;
    cached.exchange(value);
  }
  return value == 1;
}

}  // namespace

PostHogClientOptions PostHogClientOptions::DefaultOptions() {
  PostHogClientOptions options;
  options.api_key = build::kTelemetryApiKey;
  return options;
}

PostHogTelemetry& PostHogTelemetry::Instance() {
  static PostHogTelemetry* const client = Create();
  return *client;
}

PostHogTelemetry* PostHogTelemetry::Create() {
  // Initialises OpenSSL before any client exists, so that the first send on the worker thread does
  // not do it.
  OPENSSL_init_ssl(0, nullptr);
  // Building (and dropping) one client for the endpoint settles the HTTP library's one-time
  // set-up before the first send; no connection is made.
  if (std::optional<TelemetryEndpoint> endpoint =
          ParseTelemetryEndpoint(build::kTelemetryEndpoint)) {
    try {
      httplib::SSLClient probe(endpoint->host, endpoint->port);
    } catch (...) {
    }
  }
  // Never deleted: the atexit handler registered next shuts it down, and its destructor does not
  // run.
  auto* client = new PostHogTelemetry(PostHogClientOptions::DefaultOptions());
  std::atexit(ShutdownTelemetryAtExit);
  return client;
}

PostHogTelemetry::PostHogTelemetry(PostHogClientOptions options)
    : api_key_(std::move(options.api_key)),
      endpoint_override_(std::move(options.endpoint_override)),
      trusted_ca_file_(std::move(options.trusted_ca_file)),
      transport_(std::move(options.transport)) {
  IgnoreBrokenPipeSignal();
}

PostHogTelemetry::~PostHogTelemetry() { Shutdown(); }

void PostHogTelemetry::SetProductInfo(const std::string& product, const std::string& version,
                                      const std::string& edition) noexcept {
  try {
    std::lock_guard<std::mutex> lock(config_mutex_);
    product_ = product;
    product_version_ = version;
    product_edition_ = edition;
  } catch (...) {
  }
}

void PostHogTelemetry::SetDuckdbVersion(const std::string& version) noexcept {
  try {
    std::lock_guard<std::mutex> lock(config_mutex_);
    duckdb_version_ = version;
  } catch (...) {
  }
}

bool PostHogTelemetry::IsEnabled() const noexcept { return enabled_.load(); }

bool PostHogTelemetry::IsActive() const noexcept {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return enabled_.load() && !shutting_down_.load();
}

std::string PostHogTelemetry::GetExtensionName() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return extension_name_;
}

// Reads product_ and extension_name_ without a lock; each of its callers here holds config_mutex_.
std::string PostHogTelemetry::ProductName() const {
  return product_.empty() ? extension_name_ : product_;
}

void PostHogTelemetry::Capture(const std::string& event, TelemetryProperties properties) noexcept {
  try {
    // Checked first, so that a disabled client neither builds the identity nor copies the
    // properties.
    if (!enabled_.load()) return;
    TelemetryEvent captured;
    captured.event = event;
    captured.distinct_id = GetTelemetryIdentity().distinct_id;
    captured.properties = std::move(properties);
    CaptureEvent(std::move(captured));
  } catch (...) {
  }
}

void PostHogTelemetry::CaptureFeatureUsed(const std::string& feature,
                                          TelemetryProperties properties) noexcept {
  try {
    // insert_or_assign: the feature argument replaces any "feature" the caller put in properties.
    properties.insert_or_assign("feature", TelemetryValue::FromString(feature));
    Capture("feature_used", std::move(properties));
  } catch (...) {
  }
}

void PostHogTelemetry::CaptureException(const std::string& error_class,
                                        TelemetryProperties properties) noexcept {
  try {
    properties.insert_or_assign("error_class", TelemetryValue::FromString(error_class));
    const std::string quoted = TelemetryJsonQuote(error_class);
    // try_emplace keeps an $exception_list or fingerprint the caller gave, while error_class
    // always takes the argument.
    properties.try_emplace(
        "$exception_list",
        TelemetryValue::FromRawJson("[{\"type\":" + quoted + ",\"value\":" + quoted + "}]"));
    std::string product;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      product = ProductName();
    }
    if (!product.empty()) {
      // The fingerprint joins product and class with '/', e.g. product "p" and class "E" give
      // "p/E"; with no product name none is set.
      properties.try_emplace("$exception_fingerprint",
                             TelemetryValue::FromString(product + "/" + error_class));
    }
    Capture("$exception", std::move(properties));
  } catch (...) {
  }
}

void PostHogTelemetry::GroupIdentify(const std::string& type, const std::string& key,
                                     TelemetryProperties properties) noexcept {
  try {
    CutLongStringValues(properties);
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      // Recorded even while disabled, so that events captured later carry the group in $groups.
      groups_.insert_or_assign(type, key);
    }
    if (!enabled_.load()) return;
    // The separator joins type and key into one set entry, so that different groups with the same
    // key stay apart.
    const std::string group_id = type + kGroupKeySeparator + key;
    bool is_new = false;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      if (identified_groups_.size() < kMaxIdentifiedGroups) {
        is_new = identified_groups_.insert(group_id).second;
      } else {
        // The set is full: a group not in it is identified on every call instead of once.
        is_new = identified_groups_.count(group_id) == 0;
      }
    }
    if (!is_new) return;
    Capture("$groupidentify",
            TelemetryProperties{
                {"$group_type", TelemetryValue::FromString(type)},
                {"$group_key", TelemetryValue::FromString(key)},
                {"$group_set", TelemetryValue::FromRawJson(PropertiesToJson(properties))},
            });
  } catch (...) {
  }
}

void PostHogTelemetry::Flush() noexcept {
  try {
    // While inactive the buffered events and statistics are dropped rather than left to pile up.
    if (!IsActive()) {
      DiscardPending();
      return;
    }
    DrainFunctionStats();
    ScheduleFlush();
    std::shared_ptr<duckdb::TelemetryTaskQueue> queue;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      queue = task_queue_;
    }
    // The queue pointer is copied under the lock and waited on outside it, so that Shutdown and
    // the send task can take config_mutex_ during the wait of up to kFlushWaitMs.
    if (queue) queue->WaitIdle(kFlushWaitMs);
  } catch (...) {
  }
}

void PostHogTelemetry::Shutdown() noexcept {
  std::shared_ptr<duckdb::TelemetryTaskQueue> queue;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    // Set under config_mutex_, so that EnqueueEvent and ScheduleFlush, which test both flags under
    // the same lock, never create or post to a queue after this point.
    shutting_down_.store(true);
    enabled_.exchange(false);
    queue = std::move(task_queue_);
  }
  // Stop runs outside config_mutex_, which the send task takes; a second Shutdown finds no queue
  // and only discards.
  if (queue) queue->Stop();
  DiscardPending();
}

void PostHogTelemetry::DiscardPending() {
  std::vector<TelemetryEvent> dropped;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Both buffers are swapped out under their locks and destroyed when the function returns,
    // after the locks are released.
    dropped.swap(pending_);
    flush_scheduled_ = false;
  }
  std::map<std::string, FunctionStats> dropped_stats;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    dropped_stats.swap(function_stats_);
  }
}

void PostHogTelemetry::CaptureEvent(TelemetryEvent event) {
  // Draining first puts the pending function_executed events ahead of this event in pending_.
  if (auto_flush_) DrainFunctionStats();
  EnqueueEvent(EnrichEvent(std::move(event)));
  if (auto_flush_) ScheduleFlush();
}

TelemetryEvent PostHogTelemetry::EnrichEvent(TelemetryEvent event) const {
  if (event.timestamp.empty()) event.timestamp = CurrentUtcTimestamp();
  for (auto& [key, value] : BuildCommonProperties()) {
    // try_emplace: a property the event already has wins over the common one of the same key;
    // strings are cut after the merge, so common ones are cut too.
    event.properties.try_emplace(key, std::move(value));
  }
  CutLongStringValues(event.properties);
  return event;
}

TelemetryProperties PostHogTelemetry::BuildCommonProperties() const {
  TelemetryProperties common;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    common["product"] = TelemetryValue::FromString(ProductName());
    common["product_version"] = TelemetryValue::FromString(product_version_);
    common["product_edition"] =
        TelemetryValue::FromString(product_edition_.empty() ? "oss" : product_edition_);
    common["duckdb_version"] =
        TelemetryValue::FromString(duckdb_version_.empty() ? "unknown" : duckdb_version_);
    common["platform"] = TelemetryValue::FromString(
        platform_override_.empty() ? build::kTargetPlatform : platform_override_);
    if (!groups_.empty()) {
      // Builds a JSON object of type to key, e.g. one group "org" with key "a" gives {"org":"a"}.
      std::string json = "{";
      for (const auto& [type, key] : groups_) {
        if (json.size() > 1) json += ',';
        json += TelemetryJsonQuote(type);
        json += ':';
        json += TelemetryJsonQuote(key);
      }
      json += '}';
      common["$groups"] = TelemetryValue::FromRawJson(std::move(json));
    }
  }
  common["os"] = TelemetryValue::FromString(build::kTargetOs);
  common["arch"] = TelemetryValue::FromString(build::kTargetArch);
  const bool in_ci = CachedIsRunningInCi();
  common["is_ci"] = TelemetryValue::FromBool(in_ci);
  common["is_container"] = TelemetryValue::FromBool(false);
  common["telemetry_schema"] = TelemetryValue::FromInt(kTelemetrySchema);
  common["$session_id"] = TelemetryValue::FromString(GetSessionId());
  const TelemetryIdentity& identity = GetTelemetryIdentity();
  common["identity_source"] = TelemetryValue::FromString(identity.identity_source);
  // An ephemeral identity or a CI run asks the service not to build a person profile.
  if (identity.identity_source == "ephemeral" || in_ci) {
    common["$process_person_profile"] = TelemetryValue::FromBool(false);
  }
  return common;
}

void PostHogTelemetry::EnqueueEvent(const TelemetryEvent& event) {
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (shutting_down_.load() || !enabled_.load()) return;
    EnsureTaskQueue();
  }
  std::lock_guard<std::mutex> lock(pending_mutex_);
  // Once kMaxPendingEvents are buffered, further events are dropped until a send takes the buffer.
  if (pending_.size() < kMaxPendingEvents) pending_.push_back(event);
}

void PostHogTelemetry::EnsureTaskQueue() {
  // Its callers hold config_mutex_, which guards task_queue_.
  if (!task_queue_) task_queue_ = std::make_shared<duckdb::TelemetryTaskQueue>();
}

void PostHogTelemetry::ScheduleFlush() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // A send already queued will take this event too, since SendPending swaps out the whole
    // buffer.
    if (flush_scheduled_ || pending_.empty()) return;
    flush_scheduled_ = true;
  }
  std::lock_guard<std::mutex> lock(config_mutex_);
  bool posted = false;
  if (enabled_.load() && !shutting_down_.load()) {
    try {
      EnsureTaskQueue();
      // The argument 0 is passed through to SendPendingTask, which ignores it.
      posted =
          task_queue_->Enqueue([this](std::int32_t argument) { SendPendingTask(argument); }, 0);
    } catch (...) {
    }
  }
  // A send that was not posted must not block the next one: the next capture schedules again.
  if (!posted) {
    std::lock_guard<std::mutex> pending_lock(pending_mutex_);
    flush_scheduled_ = false;
  }
}

void PostHogTelemetry::DrainFunctionStats() {
  std::map<std::string, FunctionStats> stats;
  double sample_rate = 1.0;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats.swap(function_stats_);
    // The rate is copied with the statistics it belongs to; events are built and enqueued outside
    // stats_mutex_.
    sample_rate = function_sample_rate_;
  }
  if (stats.empty()) return;
  for (TelemetryEvent& event : BuildFunctionExecutedEvents(std::move(stats), sample_rate)) {
    EnqueueEvent(EnrichEvent(std::move(event)));
  }
}

std::vector<TelemetryEvent> PostHogTelemetry::BuildFunctionExecutedEvents(
    std::map<std::string, FunctionStats> stats, double sample_rate) const {
  std::vector<TelemetryEvent> events;
  // Takes config_mutex_, so this must not be called with it held.
  const std::string extension = GetExtensionName();
  for (auto& [name, entry] : stats) {
    TelemetryEvent event;
    event.event = "function_executed";
    event.distinct_id = GetDistinctId();
    event.properties["function_name"] = TelemetryValue::FromString(name);
    event.properties["call_count"] = TelemetryValue::FromInt(entry.call_count);
    event.properties["duration_ms_p50"] =
        TelemetryValue::FromDouble(MedianOf(std::move(entry.durations_ms)));
    if (!extension.empty())
      event.properties["extension_name"] = TelemetryValue::FromString(extension);
    // Added only when sampling is on, so a missing sample_rate means every call was counted.
    if (sample_rate < 1.0)
      event.properties["sample_rate"] = TelemetryValue::FromDouble(sample_rate);
    events.push_back(std::move(event));
  }
  return events;
}

double MedianOf(std::vector<double> values) {
  // Sorted copy: {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and empty gives 0.0.
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2.0;
}

void ShutdownTelemetryAtExit() { PostHogTelemetry::Instance().Shutdown(); }

}  // namespace kavo_nox
