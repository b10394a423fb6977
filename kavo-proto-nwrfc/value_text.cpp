#include "kavo-proto-nwrfc/value_text.h"

#include <charconv>
#include <cmath>

#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {
namespace {

// Room for the longest fixed-notation double: 309 integer digits, or "-0." and 767 fraction
// digits of the smallest subnormal in the worst case of shortest round-trip output (in practice
// at most about 330 characters).
constexpr size_t kFloatTextRoom = 800;

}  // namespace

std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[kFloatTextRoom];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    text[2 * i] = kDigits[byte >> 4];
    text[2 * i + 1] = kDigits[byte & 0x0F];
  }
  return text;
}

std::string_view ValueToText(const RfcValue& value, std::string* scratch) {
  if (const auto* text = value.If<RfcValue::Text>()) return text->utf8;
  if (const auto* number = value.If<RfcValue::Int>()) {
    *scratch = std::to_string(number->value);
  } else if (const auto* real = value.If<RfcValue::Float>()) {
    *scratch = FloatText(real->value);
  } else if (const auto* bytes = value.If<RfcValue::Bytes>()) {
    *scratch = HexText(bytes->data);
  } else if (const auto* array = value.If<RfcValue::ArrayText>()) {
    *scratch = JoinArrayText(*array);  // joined only here: the reply is written without it
  }
  return *scratch;
}

std::string_view ValueToBytes(const RfcValue& value, std::string* scratch) {
  if (const auto* bytes = value.If<RfcValue::Bytes>()) return bytes->data;
  return ValueToText(value, scratch);
}

size_t ValueTextLength(const RfcValue& value) {
  if (const auto* bytes = value.If<RfcValue::Bytes>()) return bytes->data.size();
  std::string scratch;
  return Utf16Length(ValueToText(value, &scratch));
}

}  // namespace kavo_proto
