// Decodes arbitrary bytes as an import of every ABAP type (the first byte picks the type) and
// as decimal floats; every text that comes out must be valid UTF-8, and encoding any bytes to
// UTF-16 must agree with encoding their lossy decoding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto-wire/decfloat.h"

namespace {

using kavo_proto::AbapType;

// Every named AbapType plus one unknown code; the first input byte modulo these 18 entries picks
// one. For example, byte 19 picks Numc.
const AbapType kTypes[] = {
    AbapType::Char,    AbapType::Numc,        AbapType::Date,       AbapType::Time,
    AbapType::Bcd,     AbapType::Float,       AbapType::Int1,       AbapType::Int2,
    AbapType::Int4,    AbapType::Int8,        AbapType::Byte,       AbapType::String,
    AbapType::XString, AbapType::DecFloat16,  AbapType::DecFloat34, AbapType::Structure,
    AbapType::Table,   AbapType::Unknown(42),
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// A text passes when lossy decoding leaves it unchanged and its UTF-16 encoding has an even byte
// count.
void CheckText(const std::string& text) {
  Check(kavo_proto::DecodeUtf8Lossy(text) == text);
  Check(kavo_proto::EncodeUtf16(text).size() % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo_proto;
  if (size == 0) return 0;
  const AbapType type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // A decode that yields no RfcValue skips the value checks but still reaches the encoding and
  // decimal checks below.
  DecodeResult decoded = DecodeParameter(bytes, type);
  if (auto* value = std::get_if<RfcValue>(&decoded)) {
    if (const auto* text = value->If<RfcValue::Text>()) CheckText(text->utf8);
    std::string scratch;
    if (const auto* number = value->If<RfcValue::Int>()) {
      // An Int within Int4 must export as exactly 4 wire bytes; other values are exported only to
      // see that it returns.
      if (FitsInt4(number->value)) Check(ExportWireBytes(*value, &scratch).size() == 4);
    } else {
      ExportWireBytes(*value, &scratch);
    }
    // Writing a value directly must produce the same message as writing its precomputed wire
    // bytes. Ints outside Int4 are left out of this comparison.
    if (!value->If<RfcValue::Int>() || FitsInt4(value->If<RfcValue::Int>()->value)) {
      RfcProWriter direct;
      PutExportValueField(direct, kTagParameterValue, *value);
      RfcProWriter copied;
      PutRfcProField(copied, kTagParameterValue, ExportWireBytes(*value, &scratch));
      Check(std::get<std::string>(FinishRfcProMessage(std::move(direct))) ==
            std::get<std::string>(FinishRfcProMessage(std::move(copied))));
    }
    // The value is moved here and not used again. For String the wire form must be Bytes ending in
    // a zero byte.
    const RfcValue wire = ToWireExport(type, std::move(*value));
    if (type == AbapType::String) Check(wire.If<RfcValue::Bytes>()->data.back() == '\0');
  }

  const std::string utf16 = EncodeUtf16(bytes);
  // Utf16Size must predict the encoded size, and encoding must not depend on whether the input was
  // repaired first.
  Check(utf16.size() == Utf16Size(bytes));
  Check(utf16 == EncodeUtf16(DecodeUtf8Lossy(bytes)));

  // A BCD decode that yields text must yield non-empty text; other outcomes are not checked.
  if (auto bcd = DecodeBcd(bytes); std::holds_alternative<std::string>(bcd)) {
    Check(!std::get<std::string>(bcd).empty());
  }
  // Only the leading bytes are decoded, when there are enough of them. Every bit pattern of that
  // size must decode to a value whose text passes CheckText.
  if (bytes.size() >= kDecFloat16Bytes) {
    const auto value = DecodeDecFloat16(std::string_view(bytes).substr(0, kDecFloat16Bytes));
    Check(value.has_value());
    CheckText(DecFloatToText(*value));
  }
  if (bytes.size() >= kDecFloat34Bytes) {
    const auto value = DecodeDecFloat34(std::string_view(bytes).substr(0, kDecFloat34Bytes));
    Check(value.has_value());
    CheckText(DecFloatToText(*value));
  }
  return 0;
}
