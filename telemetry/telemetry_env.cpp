/*
 * Reads the opt-out switches with std::getenv on every call, with nothing cached, so a change to a
 * variable applies at the next check.
 */
#include "telemetry/telemetry_env.h"

#include <cstdlib>
#include <cstring>

namespace kavo_nox {

bool EnvFlagSet(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0 ||
         std::strcmp(value, "yes") == 0;
}

bool IsTelemetryDisabledByEnv() noexcept { return EnvFlagSet(kDisableTelemetryEnv); }

}  // namespace kavo_nox
