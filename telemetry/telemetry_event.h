// One usage event as it is queued and sent.
#pragma once

#include <string>

#include "telemetry/telemetry_value.h"

namespace kavo_nox {

struct TelemetryEvent {
  std::string event;        // the event name
  std::string distinct_id;  // the installation's pseudonymous id (64 hex digits)
  TelemetryProperties properties;
  // UTC time of capture to the second ("2026-05-04T10:20:30Z"); empty until the event is
  // enriched, in which case the send time is used.
  std::string timestamp;
};

}  // namespace kavo_nox
