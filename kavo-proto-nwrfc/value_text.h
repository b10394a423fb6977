// How a field value is rendered for the getters: as text, as bytes, and its text length.
#ifndef KAVO_PROTO_NWRFC_VALUE_TEXT_H_
#define KAVO_PROTO_NWRFC_VALUE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "kavo-proto-wire/abap_value.h"

namespace kavo_proto {

// The shortest decimal text that reads back as the same double, never with an exponent:
// 1.0 gives "1", 0.1 "0.1", -0.0 "-0", 1e21 a 1 and twenty-one zeros; "NaN", "inf", "-inf".
std::string FloatText(double value);

// Two upper-case hexadecimal digits per byte, no separators.
std::string HexText(std::string_view bytes);

// The text form of a value: Text as it is, Int in decimal, Float by FloatText, Bytes by
// HexText, ArrayText as its joined text. Text is returned as a view of the value itself (no copy);
// the other kinds are written into *scratch and the view points there.
std::string_view ValueToText(const RfcValue& value, std::string* scratch);

// The bytes of a value: Text as its UTF-8 bytes and Bytes as they are (views of the value
// itself), numbers as the bytes of their text form (in *scratch).
std::string_view ValueToBytes(const RfcValue& value, std::string* scratch);

// What RfcGetStringLength reports: the UTF-16 units of the text form, or the byte count of Bytes.
size_t ValueTextLength(const RfcValue& value);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_VALUE_TEXT_H_
