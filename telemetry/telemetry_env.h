// The opt-out switches of the telemetry, read from the environment afresh on every call.
#pragma once

namespace kavo_nox {

inline constexpr const char* kNoTelemetryEnv = "KAVO_NOX_NO_TELEMETRY";
inline constexpr const char* kDisableTelemetryEnv = "LUMETRA_DISABLE_TELEMETRY";

// True only when the variable is set to exactly "1", "true" or "yes" (case-sensitive, no
// trimming); unset, empty and every other value ("TRUE", "on", "0") give false.
bool EnvFlagSet(const char* name) noexcept;

// EnvFlagSet(kDisableTelemetryEnv): the switch that also stops sends already queued.
bool IsTelemetryDisabledByEnv() noexcept;

}  // namespace kavo_nox
