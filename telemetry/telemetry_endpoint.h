// The address telemetry is sent to, accepted only in the form https://host[:port].
#pragma once

#include <optional>
#include <string>

namespace kavo_nox {

struct TelemetryEndpoint {
  std::string host;  // a name or IPv4 address, or an IPv6 address without its brackets
  int port = 443;
};

// Parses `url` when it is exactly "https://" followed by a host (letters, digits, "." and "-",
// or an IPv6 address in brackets) and optionally ":" and a port of 1 to 65535; anything else
// (another scheme, a path, user info, an empty host) gives nothing. Never throws.
std::optional<TelemetryEndpoint> ParseTelemetryEndpoint(const std::string& url) noexcept;

}  // namespace kavo_nox
