/*
 * Implements the facade and the backend that forwards it to the process-wide PostHog client. Each
 * gated operation first checks the opt-out (the enabled flag plus two environment switches, read
 * afresh), then builds its properties, adds the common ones and hands them to the backend, all
 * inside a try block so that no exception escapes a noexcept function. SetSampleRate stores both
 * the rate and the derived divisor N; TrackRfcCall combines N with a shared call counter, and
 * AddCommonProperties reports the rate only while N exceeds 1.
 */
#include "telemetry/telemetry.h"

#include <cmath>
#include <limits>

#include "telemetry/posthog_telemetry.h"
#include "telemetry/telemetry_env.h"
#include "telemetry/telemetry_identity.h"

namespace kavo_nox {
namespace {

// 2^64 as a double: every double below it converts to a 64-bit unsigned value.
constexpr double kTwoToThe64 = 18446744073709551616.0;

}  // namespace

void PostHogBackend::Init(const std::string& product, const std::string& version,
                          const std::string& edition) {
  // The first call here creates the process-wide client. The DuckDB version is set before the
  // product info.
  PostHogTelemetry& client = PostHogTelemetry::Instance();
  client.SetDuckdbVersion(kDuckdbVersion);
  client.SetProductInfo(product, version, edition);
}

void PostHogBackend::GroupIdentify(const std::string& type, const std::string& key) {
  // No extra group properties are passed.
  PostHogTelemetry::Instance().GroupIdentify(type, key, TelemetryProperties{});
}

void PostHogBackend::Capture(const std::string& event, TelemetryProperties properties) {
  PostHogTelemetry::Instance().Capture(event, std::move(properties));
}

void PostHogBackend::CaptureFeatureUsed(const std::string& feature,
                                        TelemetryProperties properties) {
  PostHogTelemetry::Instance().CaptureFeatureUsed(feature, std::move(properties));
}

void PostHogBackend::CaptureException(const std::string& error_class,
                                      TelemetryProperties properties) {
  PostHogTelemetry::Instance().CaptureException(error_class, std::move(properties));
}

void PostHogBackend::Flush() { PostHogTelemetry::Instance().Flush(); }

std::uint64_t SampleEveryForRate(double rate) noexcept {
  // The negated test sends NaN to 1 as well, since every comparison with NaN is false; 0,
  // negatives, 1 and anything above it also report every call.
  if (!(rate > 0.0 && rate < 1.0)) return 1;
  // Rate 0.3 gives round(3.33) = 3. Rate 0.4 gives round(2.5) = 3, because std::round rounds
  // halves away from zero.
  const double every = std::round(1.0 / rate);
  // A tiny rate (1e-30, a denormal) makes 1/rate huge or infinite: the cast would overflow.
  if (!(every < kTwoToThe64)) return std::numeric_limits<std::uint64_t>::max();
  const auto result = static_cast<std::uint64_t>(every);
  return result == 0 ? 1 : result;
}

Telemetry& Telemetry::Instance() {
  // Allocated and never deleted, so no static destructor tears the facade down at exit. The
  // function-local static makes the first construction thread-safe.
  static Telemetry* const facade = new Telemetry(std::make_unique<PostHogBackend>());
  return *facade;
}

Telemetry::Telemetry(std::unique_ptr<ITelemetryBackend> backend) : backend_(std::move(backend)) {}

void Telemetry::SetEnabled(bool on) noexcept { enabled_.store(on); }

void Telemetry::SetSampleRate(double rate) noexcept {
  // The rate and the divisor are two separate atomics, so a reader between the two stores can see
  // the new rate with the old divisor.
  const bool sampling = rate > 0.0 && rate < 1.0;
  sample_rate_.store(sampling ? rate : 1.0);
  sample_every_.store(SampleEveryForRate(rate));
}

bool Telemetry::OptedOut() const noexcept {
  // The environment is read on every call, so setting either variable stops later operations
  // without a restart.
  return !enabled_.load() || EnvFlagSet(kNoTelemetryEnv) || EnvFlagSet(kDisableTelemetryEnv);
}

void Telemetry::AddCommonProperties(TelemetryProperties& properties, bool with_sample_rate) const {
  properties.insert_or_assign("install_kind", TelemetryValue::FromString("server"));
  // Rate 0.9 stores 0.9 but gives round(1.11) = 1, so every call is reported and no sample_rate is
  // added.
  if (with_sample_rate && sample_every_.load() > 1) {
    properties.insert_or_assign("sample_rate", TelemetryValue::FromDouble(sample_rate_.load()));
  }
}

void Telemetry::Init(const std::string& version, const std::string& edition) noexcept {
  try {
    if (OptedOut()) return;
    backend_->Init(kProduct, version, edition);
  } catch (...) {
  }
}

void Telemetry::SetDeployment() noexcept {
  try {
    if (OptedOut()) return;
    // The distinct id is computed once per process, on the first call.
    backend_->GroupIdentify("deployment", GetDistinctId());
  } catch (...) {
  }
}

void Telemetry::SetAccount(const std::string& licence_id) noexcept {
  try {
    if (OptedOut() || licence_id.empty()) return;
    // Only the hex digest leaves the process; an empty id was already rejected above.
    backend_->GroupIdentify("account", Sha256Hex(licence_id));
  } catch (...) {
  }
}

void Telemetry::TrackServerStarted(bool quack_enabled, std::int32_t reg_count) noexcept {
  try {
    if (OptedOut()) return;
    TelemetryProperties properties;
    properties["quack_enabled"] = TelemetryValue::FromBool(quack_enabled);
    properties["reg_count"] = TelemetryValue::FromInt(reg_count);
    AddCommonProperties(properties, false);
    backend_->Capture("server_started", std::move(properties));
  } catch (...) {
  }
}

void Telemetry::TrackRfcCall(const std::string& operation, bool ok, double duration_ms) noexcept {
  try {
    if (OptedOut()) return;
    const std::uint64_t every = sample_every_.load();
    // While every is 1 the counter is not touched, because of the short-circuit. fetch_add returns
    // the value before the increment, so with every = 3 the calls numbered 0, 3, 6 and so on pass,
    // counted across all threads.
    if (every > 1 && call_counter_.fetch_add(1) % every != 0) return;
    TelemetryProperties properties;
    properties["fm"] = TelemetryValue::FromString(operation);
    properties["status_class"] = TelemetryValue::FromString(ok ? "2xx" : "5xx");
    properties["duration_ms"] = TelemetryValue::FromDouble(duration_ms);
    // True: this event is the sampled one, so sample_rate is added while sampling.
    AddCommonProperties(properties, true);
    backend_->CaptureFeatureUsed("rfc_call", std::move(properties));
  } catch (...) {
  }
}

void Telemetry::TrackError(const std::string& error_class, const std::string& operation) noexcept {
  try {
    if (OptedOut()) return;
    TelemetryProperties properties;
    properties["feature"] = TelemetryValue::FromString(operation);
    AddCommonProperties(properties, false);
    // The backend sets error_class and the exception list.
    backend_->CaptureException(error_class, std::move(properties));
  } catch (...) {
  }
}

void Telemetry::Flush() noexcept {
  try {
    if (OptedOut()) return;
    backend_->Flush();
  } catch (...) {
  }
}

}  // namespace kavo_nox
