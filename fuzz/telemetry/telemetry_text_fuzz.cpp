// Feeds arbitrary bytes to the telemetry text functions and checks what they promise: a JSON
// string literal decodes back to the input, a cut text is a prefix that ends on a character
// boundary, and an accepted endpoint reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "telemetry/telemetry_endpoint.h"
#include "telemetry/telemetry_json.h"
#include "telemetry/telemetry_value.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  std::abort();
}

// Undoes TelemetryJsonQuote; aborts on anything it would not write.
std::string Unquote(const std::string& literal) {
  Check(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    Check(static_cast<unsigned char>(c) >= 0x20);
    Check(c != '"');
    if (c != '\\') {
      out += c;
      continue;
    }
    Check(i + 2 < literal.size());
    switch (literal[++i]) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
        Check(i + 5 < literal.size() && literal.compare(i + 1, 2, "00") == 0);
        out += static_cast<char>(HexValue(literal[i + 3]) * 16 + HexValue(literal[i + 4]));
        i += 4;
        break;
      default:
        std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Check(Unquote(kavo_nox::TelemetryJsonQuote(text)) == text);

  const std::size_t max = size == 0 ? 0 : data[0] % (size + 1);
  std::string cut = text;
  kavo_nox::CutToUtf8Boundary(cut, max);
  Check(cut.size() <= max || text.size() <= max);
  Check(text.compare(0, cut.size(), cut) == 0);
  if (cut.size() < text.size()) {
    // The cut moved back from `max` over continuation bytes only, to the start of a character.
    const auto continuation = [&](std::size_t at) {
      return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    Check(cut.size() == 0 || !continuation(cut.size()));
    for (std::size_t at = cut.size() + 1; at <= max; ++at) Check(continuation(at));
  }

  if (const std::optional<kavo_nox::TelemetryEndpoint> endpoint =
          kavo_nox::ParseTelemetryEndpoint(text)) {
    Check(!endpoint->host.empty() && endpoint->port >= 1 && endpoint->port <= 65535);
    const bool ipv6 = endpoint->host.find(':') != std::string::npos;
    const std::string rebuilt = "https://" + (ipv6 ? "[" + endpoint->host + "]" : endpoint->host) +
                                ":" + std::to_string(endpoint->port);
    const std::optional<kavo_nox::TelemetryEndpoint> again =
        kavo_nox::ParseTelemetryEndpoint(rebuilt);
    Check(again && again->host == endpoint->host && again->port == endpoint->port);
  }
  return 0;
}
