// The send side of the PostHog client: the task that takes the pending events on the worker
// thread and posts them in batches over HTTPS. Fire and forget: responses are not read, failed
// batches are not retried, and every transfer error is swallowed.
#include <httplib.h>

#include <optional>

#include "kavo_build_settings.h"
#include "platform/ca_bundle.h"
#include "telemetry/posthog_telemetry.h"
#include "telemetry/telemetry_env.h"
#include "telemetry/telemetry_json.h"

namespace kavo_nox {
namespace {

constexpr const char* kBatchPath = "/batch/";
constexpr const char* kJsonContentType = "application/json";
constexpr int kStatusOkFirst = 200;
constexpr int kStatusOkEnd = 300;

}  // namespace

std::size_t SendInBatches(std::size_t count,
                          const std::function<bool(std::size_t, std::size_t)>& send_batch,
                          const std::function<bool()>& stop_after_failure) {
  std::size_t tried = 0;
  for (std::size_t first = 0; first < count; first += PostHogTelemetry::kMaxBatchEvents) {
    const std::size_t end = std::min(first + PostHogTelemetry::kMaxBatchEvents, count);
    ++tried;
    if (!send_batch(first, end) && stop_after_failure()) break;
  }
  return tried;
}

void PostHogTelemetry::SendPendingTask(std::int32_t) { SendPending(); }

void PostHogTelemetry::SendPending() {
  std::vector<TelemetryEvent> events;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    flush_scheduled_ = false;
    if (pending_.empty()) return;
    events.swap(pending_);
  }
  std::string api_key;
  std::string endpoint_text;
  TelemetryTransport transport;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (shutting_down_.load() || !enabled_.load()) return;
    api_key = api_key_;
    endpoint_text = endpoint_override_.empty() ? build::kTelemetryEndpoint : endpoint_override_;
    transport = transport_;
  }
  if (transport) {
    transport(api_key, endpoint_text, events);
    return;
  }
  if (IsTelemetryDisabledByEnv() || api_key.empty()) return;
  // Anything but exactly https://host[:port] is never used: no plain HTTP, no guessing.
  const std::optional<TelemetryEndpoint> endpoint = ParseTelemetryEndpoint(endpoint_text);
  if (!endpoint) return;
  // During shutdown the process waits for this task; an unreachable service must not hold the
  // exit for the time-outs of every remaining batch.
  SendInBatches(
      events.size(),
      [&](std::size_t first, std::size_t end) {
        return SendBatch(api_key, *endpoint, events, first, end);
      },
      [this] { return shutting_down_.load(); });
}

bool PostHogTelemetry::SendBatch(const std::string& api_key, const TelemetryEndpoint& endpoint,
                                 const std::vector<TelemetryEvent>& events, std::size_t first,
                                 std::size_t end) {
  const std::string body = BuildBatchBody(api_key, events, first, end);
  try {
    httplib::SSLClient client(endpoint.host, endpoint.port);
    client.set_connection_timeout(kRequestTimeoutSeconds, 0);
    client.set_read_timeout(kRequestTimeoutSeconds, 0);
    client.set_write_timeout(kRequestTimeoutSeconds, 0);
    client.enable_server_certificate_verification(true);
    const std::string ca_file =
        trusted_ca_file_.empty() ? platform::SystemCaBundlePath() : trusted_ca_file_;
    if (!ca_file.empty()) client.set_ca_cert_path(ca_file);
    httplib::Result result = client.Post(kBatchPath, body, kJsonContentType);
    return result && result->status >= kStatusOkFirst && result->status < kStatusOkEnd;
  } catch (...) {
    return false;
  }
}

}  // namespace kavo_nox
