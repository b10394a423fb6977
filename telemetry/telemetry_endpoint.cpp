/*
 * Parses the telemetry URL by consuming the text from left to right: the scheme, then either a
 * bracketed IPv6 host or a run of host-name characters, then an optional ":" and port. Anything
 * left over after that makes the parse fail.
 */
#include "telemetry/telemetry_endpoint.h"

#include <string_view>

namespace kavo_nox {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr int kDefaultHttpsPort = 443;
constexpr int kMaxPort = 65535;
constexpr std::size_t kMaxPortDigits = 5;

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool IsIpv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

// At most five digits are checked before the loop, so port * 10 cannot overflow an int (99999 at
// most). The range test then rejects "0" and "65536", while "08080" gives 8080.
std::optional<int> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxPortDigits) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > kMaxPort) return std::nullopt;
  return port;
}

}  // namespace

std::optional<TelemetryEndpoint> ParseTelemetryEndpoint(const std::string& url) noexcept {
  std::string_view rest(url);
  if (rest.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  rest.remove_prefix(kScheme.size());

  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped. Only the characters are checked, not the shape of the address.
    host = rest.substr(1, close - 1);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsIpv6Char(c)) return std::nullopt;
    }
    rest.remove_prefix(close + 1);
  } else {
    std::size_t end = 0;
    while (end < rest.size() && IsHostNameChar(rest[end])) ++end;
    host = rest.substr(0, end);
    if (host.empty()) return std::nullopt;
    // Whatever stopped the run (a "/" or "@", for example) stays in rest and fails the ":" test
    // below.
    rest.remove_prefix(end);
  }

  int port = kDefaultHttpsPort;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    std::optional<int> parsed = ParsePort(rest.substr(1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  // Building the string can throw bad_alloc; catching it keeps the noexcept promise.
  try {
    return TelemetryEndpoint{std::string(host), port};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kavo_nox
