/*
 * Serializes events into the JSON body of a batch post by appending to strings. BuildBatchBody
 * writes the API key and the events [first, end); each event goes through TelemetryEventToJson,
 * whose properties go through PropertiesToJson and AppendJsonValue. TelemetryJsonQuote escapes
 * every string, and an event without a timestamp gets the current UTC time in strftime form.
 */
#include "telemetry/telemetry_json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kavo_nox {
namespace {

constexpr const char* kTimestampFormat = "%FT%TZ";

void AppendJsonValue(std::string& out, const TelemetryValue& value) {
  // Big enough for a signed 64-bit integer (20 characters) and for the longest %.17g text, such as
  // -1.2345678901234567e-308 (24 characters).
  char buffer[40];
  switch (value.kind) {
    case TelemetryValueKind::String:
      out += TelemetryJsonQuote(value.text);
      return;
    case TelemetryValueKind::Int:
      std::snprintf(buffer, sizeof(buffer), "%" PRId64, value.int_value);
      out += buffer;
      return;
    case TelemetryValueKind::UInt:
      std::snprintf(buffer, sizeof(buffer), "%" PRIu64, value.uint_value);
      out += buffer;
      return;
    case TelemetryValueKind::Double: {
      // NaN and the infinities have no JSON form and are written as 0.
      if (!std::isfinite(value.double_value)) {
        out += '0';
        return;
      }
      // 17 significant digits let the double round-trip; for example, 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof(buffer), "%.17g", value.double_value);
      // A locale with a decimal comma must not break the JSON.
      for (char* c = buffer; *c != '\0'; ++c) {
        if (*c == ',') *c = '.';
      }
      out += buffer;
      return;
    }
    case TelemetryValueKind::Bool:
      out += value.bool_value ? "true" : "false";
      return;
    case TelemetryValueKind::RawJson:
      // Appended unchecked; the text must already be valid JSON.
      out += value.text;
      return;
  }
}

}  // namespace

std::string TelemetryJsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x22:
        out += "\\\"";
        break;
      case 0x5C:
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string PropertiesToJson(const TelemetryProperties& properties) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : properties) {
    if (!first) out += ',';
    first = false;
    out += TelemetryJsonQuote(key);
    out += ": ";
    AppendJsonValue(out, value);
  }
  out += '}';
  return out;
}

std::string TelemetryEventToJson(const TelemetryEvent& event) {
  std::string out = "{\"event\":";
  out += TelemetryJsonQuote(event.event);
  out += ",\"distinct_id\":";
  out += TelemetryJsonQuote(event.distinct_id);
  out += ",\"properties\":";
  out += PropertiesToJson(event.properties);
  out += ",\"timestamp\":";
  // An unenriched event is stamped with the send time.
  out += TelemetryJsonQuote(event.timestamp.empty() ? CurrentUtcTimestamp() : event.timestamp);
  out += '}';
  return out;
}

std::string BuildBatchBody(const std::string& api_key, const std::vector<TelemetryEvent>& events,
                           std::size_t first, std::size_t end) {
  std::string out = "{\"api_key\":";
  out += TelemetryJsonQuote(api_key);
  out += ",\"batch\":[";
  // Requires first <= end <= events.size(); the bounds are not checked here.
  for (std::size_t i = first; i < end; ++i) {
    if (i != first) out += ',';
    out += TelemetryEventToJson(events[i]);
  }
  out += "]}";
  return out;
}

std::string FormatUtcTimestamp(std::time_t time) {
  std::tm utc{};
  // A failed conversion gives an empty string, which is then sent as "".
  if (gmtime_r(&time, &utc) == nullptr) return {};
  char buffer[64];
  // The format gives YYYY-MM-DDThh:mm:ssZ, 20 characters, far below the 64 that would make
  // strftime return 0.
  std::size_t length = std::strftime(buffer, sizeof(buffer), kTimestampFormat, &utc);
  return std::string(buffer, length);
}

std::string CurrentUtcTimestamp() { return FormatUtcTimestamp(std::time(nullptr)); }

}  // namespace kavo_nox
