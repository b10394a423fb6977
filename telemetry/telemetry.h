// The telemetry facade the server reports its usage through: the start-up settings, the start
// of the server, every RFC call (sampled), every failed operation and the final flush. It owns
// the opt-out test and the sampling; everything after them belongs to the backend. No operation
// reports a failure or lets an exception out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "telemetry/telemetry_value.h"

namespace kavo_nox {

// Where the facade's events go. Texts are read-only; the properties are moved in.
class ITelemetryBackend {
 public:
  virtual ~ITelemetryBackend() = default;
  virtual void Init(const std::string& product, const std::string& version,
                    const std::string& edition) = 0;
  virtual void GroupIdentify(const std::string& type, const std::string& key) = 0;
  virtual void Capture(const std::string& event, TelemetryProperties properties) = 0;
  virtual void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties) = 0;
  virtual void CaptureException(const std::string& error_class, TelemetryProperties properties) = 0;
  virtual void Flush() = 0;
};

// Forwards every operation to PostHogTelemetry::Instance().
class PostHogBackend : public ITelemetryBackend {
 public:
  // The DuckDB version reported with every event.
  static constexpr const char* kDuckdbVersion = "1.5.4";

  void Init(const std::string& product, const std::string& version,
            const std::string& edition) override;
  void GroupIdentify(const std::string& type, const std::string& key) override;
  void Capture(const std::string& event, TelemetryProperties properties) override;
  void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties) override;
  void CaptureException(const std::string& error_class, TelemetryProperties properties) override;
  void Flush() override;
};

// Operations marked "gated" return at once, without effect, while the facade is disabled or
// EnvFlagSet is true for KAVO_NOX_NO_TELEMETRY or LUMETRA_DISABLE_TELEMETRY (read on every call).
// Safe from any thread; the settings are atomics, normally set during start-up.
class Telemetry {
 public:
  static constexpr const char* kProduct = "kavo_nox";

  // The process-wide facade over a PostHogBackend; made at the first call, never destroyed.
  static Telemetry& Instance();

  // An enabled facade with sample rate 1 that reports to `backend`.
  explicit Telemetry(std::unique_ptr<ITelemetryBackend> backend);

  void SetEnabled(bool on) noexcept;
  // A rate in (0, 1) reports about one call in round(1/rate) (at most 2^64-1); any other value,
  // NaN included, reports every call.
  void SetSampleRate(double rate) noexcept;

  bool enabled() const noexcept { return enabled_.load(); }
  double sample_rate() const noexcept { return sample_rate_.load(); }
  std::uint64_t sample_every() const noexcept { return sample_every_.load(); }

  // Gated. The backend's Init with product "kavo_nox".
  void Init(const std::string& version, const std::string& edition) noexcept;
  // Gated. Identifies the "deployment" group keyed by this installation's distinct id.
  void SetDeployment() noexcept;
  // Gated. With a non-empty licence id, identifies the "account" group keyed by its SHA-256 hex
  // digest; the licence id itself is never sent.
  void SetAccount(const std::string& licence_id) noexcept;
  // Gated. "server_started" with "quack_enabled" and "reg_count".
  void TrackServerStarted(bool quack_enabled, std::int32_t reg_count) noexcept;
  // Gated, then sampled. Feature "rfc_call" with "fm", "status_class" ("2xx"/"5xx"),
  // "duration_ms" and, while sampling, "sample_rate".
  void TrackRfcCall(const std::string& operation, bool ok, double duration_ms) noexcept;
  // Gated. An exception event of `error_class` with "feature" = the operation.
  void TrackError(const std::string& error_class, const std::string& operation) noexcept;
  // Gated. The backend's Flush: waits a bounded time (3 s) for queued events to be sent.
  void Flush() noexcept;

 private:
  bool OptedOut() const noexcept;
  void AddCommonProperties(TelemetryProperties& properties, bool with_sample_rate) const;

  const std::unique_ptr<ITelemetryBackend> backend_;
  std::atomic<bool> enabled_{true};
  std::atomic<double> sample_rate_{1.0};
  std::atomic<std::uint64_t> sample_every_{1};
  std::atomic<std::uint64_t> call_counter_{0};
};

// 1/rate rounded half away from zero for a rate in (0, 1), capped at the largest 64-bit value
// (0 becomes 1); 1 for any other rate.
std::uint64_t SampleEveryForRate(double rate) noexcept;

}  // namespace kavo_nox
