/*
 * Builds TelemetryValue objects of a single kind and shortens String values to a byte limit
 * without splitting UTF-8 sequences. Each From factory starts from a default value with only its
 * kind changed, then sets the one member of that kind, leaving every other member zero or empty.
 */
#include "telemetry/telemetry_value.h"

namespace kavo_nox {

namespace {

TelemetryValue OfKind(TelemetryValueKind kind) {
  TelemetryValue value;
  value.kind = kind;
  return value;
}

}  // namespace

TelemetryValue TelemetryValue::FromString(std::string text) {
  TelemetryValue value = OfKind(TelemetryValueKind::String);
  value.text = std::move(text);
  return value;
}

TelemetryValue TelemetryValue::FromInt(std::int64_t number) {
  TelemetryValue value = OfKind(TelemetryValueKind::Int);
  value.int_value = number;
  return value;
}

TelemetryValue TelemetryValue::FromUInt(std::uint64_t number) {
  TelemetryValue value = OfKind(TelemetryValueKind::UInt);
  value.uint_value = number;
  return value;
}

TelemetryValue TelemetryValue::FromDouble(double number) {
  TelemetryValue value = OfKind(TelemetryValueKind::Double);
  value.double_value = number;
  return value;
}

TelemetryValue TelemetryValue::FromBool(bool flag) {
  TelemetryValue value = OfKind(TelemetryValueKind::Bool);
  value.bool_value = flag;
  return value;
}

TelemetryValue TelemetryValue::FromRawJson(std::string json) {
  TelemetryValue value = OfKind(TelemetryValueKind::RawJson);
  value.text = std::move(json);
  return value;
}

void CutToUtf8Boundary(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

void CutLongStringValues(TelemetryProperties& properties) {
  for (auto& [key, value] : properties) {
    if (value.kind == TelemetryValueKind::String)
      CutToUtf8Boundary(value.text, kMaxStringPropertyBytes);
  }
}

}  // namespace kavo_nox
