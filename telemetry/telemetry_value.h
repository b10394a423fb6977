// Property values of telemetry events and the ordered property map every event carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kavo_nox {

enum class TelemetryValueKind : std::int32_t {
  String = 0,
  Int = 1,
  UInt = 2,
  Double = 3,
  Bool = 4,
  // A text written into the JSON unchanged: an array or object built elsewhere.
  RawJson = 5,
};

// One property value. Only the member of its kind is meaningful; every other member is zero or
// empty.
struct TelemetryValue {
  TelemetryValueKind kind = TelemetryValueKind::String;
  std::string text;  // String and RawJson
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0.0;
  bool bool_value = false;

  static TelemetryValue FromString(std::string text);
  static TelemetryValue FromInt(std::int64_t value);
  static TelemetryValue FromUInt(std::uint64_t value);
  static TelemetryValue FromDouble(double value);
  static TelemetryValue FromBool(bool value);
  // `json` must be a complete JSON value; it is not checked.
  static TelemetryValue FromRawJson(std::string json);
};

// Property key to value, ordered byte-wise by key; JSON objects list the properties in this
// order. `map[key] = value` (or insert_or_assign) replaces a present key; `try_emplace` keeps it.
using TelemetryProperties = std::map<std::string, TelemetryValue>;

// One entry of the initializer list a TelemetryProperties is built from.
using TelemetryProperty = TelemetryProperties::value_type;

// The longest String value an event carries, in bytes.
inline constexpr std::size_t kMaxStringPropertyBytes = 512;

// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8 sequence: the cut moves back
// over continuation bytes (0x80 to 0xBF). Texts that fit are left alone.
void CutToUtf8Boundary(std::string& text, std::size_t max_bytes);

// Cuts every String value of `properties` to kMaxStringPropertyBytes; other kinds, RawJson
// included, are never cut.
void CutLongStringValues(TelemetryProperties& properties);

}  // namespace kavo_nox
