/*
 * Decodes IEEE 754-2008 decimal64 and decimal128 bit patterns into sign, kind, unbiased exponent
 * and a binary coefficient, and turns a decoded value into text. Both public decoders check the
 * length and pass a DecimalFormat to Decode. Decode reads the bytes as one little-endian integer
 * and splits off the sign and the 5-bit combination field. It then rebuilds the coefficient from
 * the leading digit and the declets through DecodeDeclet. DecFloatToText prints the coefficient's
 * decimal digits and places a point or an exponent according to the adjusted exponent.
 */
#include "kavo-proto-wire/decfloat.h"

#include <algorithm>

namespace kavo_proto {

namespace {

// Bit layout of one interchange format, from the most significant bit down: sign, the 5-bit
// combination field, the exponent continuation, the coefficient continuation in declets.
struct DecimalFormat {
  size_t bytes;
  int exponent_continuation_bits;
  int declets;
  int32_t bias;
};

// The 64 bits split as 1 sign, 5 combination, 8 exponent continuation and 5×10 declet bits; the
// unbiased exponent is the biased one minus 398.
constexpr DecimalFormat kDecimal64{kDecFloat16Bytes, 8, 5, 398};
// The 128 bits split as 1 sign, 5 combination, 12 exponent continuation and 11×10 declet bits.
constexpr DecimalFormat kDecimal128{kDecFloat34Bytes, 12, 11, 6176};

constexpr int kCombinationBits = 5;
constexpr int kDecletBits = 10;
constexpr unsigned kCombinationNaN = 0x1F;       // 11111
constexpr unsigned kCombinationInfinity = 0x1E;  // 11110

// The last byte ends up most significant: bytes {0x01, 0x02} give 0x0201. The 128-bit
// DecFloatCoefficient holds all 16 bytes of a decimal128.
DecFloatCoefficient ReadLittleEndian(std::string_view bytes) {
  DecFloatCoefficient v = 0;
  for (size_t i = bytes.size(); i-- > 0;) {
    v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return v;
}

// Returns `count` bits starting at bit `low`. The callers ask for at most 12 bits, so the result
// fits in unsigned.
unsigned Bits(DecFloatCoefficient v, int low, int count) {
  return static_cast<unsigned>((v >> low) & ((DecFloatCoefficient{1} << count) - 1));
}

DecFloatValue Decode(std::string_view bytes, const DecimalFormat& format) {
  const DecFloatCoefficient v = ReadLittleEndian(bytes);
  const int total_bits = static_cast<int>(format.bytes * 8);
  const int coefficient_bits = format.declets * kDecletBits;
  // The combination field sits just below the sign bit; for decimal64 it covers bits 58..62.
  const int combination_low = total_bits - 1 - kCombinationBits;

  DecFloatValue value;
  value.negative = Bits(v, total_bits - 1, 1) != 0;
  const unsigned g = Bits(v, combination_low, kCombinationBits);
  if (g == kCombinationNaN) {
    value.kind = DecFloatValue::Kind::kNaN;
    return value;
  }
  if (g == kCombinationInfinity) {
    value.kind = DecFloatValue::Kind::kInfinity;
    return value;
  }
  unsigned leading_digit;
  unsigned exponent_high;
  // NaN and infinity are already handled. If the top two combination bits are not 11, they are the
  // exponent's high bits and the low three bits are the leading digit (0..7). Otherwise the
  // leading digit is 8 or 9, taken from the last bit, and the middle two bits are the exponent's
  // high bits. For example, g = 0b11010 gives leading digit 8 and exponent high bits 01.
  if ((g >> 3) != 0x3) {
    leading_digit = g & 0x7;
    exponent_high = g >> 3;
  } else {
    leading_digit = 8 + (g & 0x1);
    exponent_high = (g >> 1) & 0x3;
  }
  // The exponent continuation lies directly above the declets. For decimal64, a biased exponent of
  // 398 gives exponent 0.
  const unsigned continuation = Bits(v, coefficient_bits, format.exponent_continuation_bits);
  const int32_t biased =
      static_cast<int32_t>((exponent_high << format.exponent_continuation_bits) | continuation);
  value.exponent = biased - format.bias;

  DecFloatCoefficient coefficient = leading_digit;
  // Declets are read from the highest down, and each appends three decimal digits below those
  // gathered so far. The leading digit plus 11 declets makes at most 34 digits, which stays below
  // 2^128.
  for (int i = format.declets - 1; i >= 0; --i) {
    const auto digits = DecodeDeclet(static_cast<uint16_t>(Bits(v, i * kDecletBits, kDecletBits)));
    coefficient = coefficient * 1000 + digits[0] * 100 + digits[1] * 10 + digits[2];
  }
  value.coefficient = coefficient;
  return value;
}

// Digits come out least significant first and are then reversed. Zero needs its own case because
// the loop would produce no digit.
std::string CoefficientDigits(DecFloatCoefficient c) {
  if (c == 0) return "0";
  std::string digits;
  while (c != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(c % 10)));
    c /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::optional<DecFloatValue> DecodeDecFloat16(std::string_view bytes) {
  if (bytes.size() != kDecimal64.bytes) return std::nullopt;
  return Decode(bytes, kDecimal64);
}

std::optional<DecFloatValue> DecodeDecFloat34(std::string_view bytes) {
  if (bytes.size() != kDecimal128.bytes) return std::nullopt;
  return Decode(bytes, kDecimal128);
}

std::array<uint8_t, 3> DecodeDeclet(uint16_t declet) {
  // Declet bits p q r s t u v w x y, p the most significant; the table of IEEE 754-2008.
  const unsigned bit = declet & 0x3FF;
  auto b = [bit](int i) { return static_cast<uint8_t>((bit >> i) & 1); };
  const uint8_t p = b(9), q = b(8), r = b(7), s = b(6), t = b(5), u = b(4);
  const uint8_t v = b(3), w = b(2), x = b(1), y = b(0);
  auto three = [](uint8_t hi, uint8_t mid, uint8_t lo) {
    return static_cast<uint8_t>(hi * 4 + mid * 2 + lo);
  };
  const uint8_t pqr = three(p, q, r);
  const uint8_t stu = three(s, t, u);
  const uint8_t wxy = three(w, x, y);
  const uint8_t large_r = static_cast<uint8_t>(8 + r);
  const uint8_t large_u = static_cast<uint8_t>(8 + u);
  const uint8_t large_y = static_cast<uint8_t>(8 + y);
  // With v = 0 all three digits are small (0..7) and come straight from the three bit groups.
  if (v == 0) return {pqr, stu, wxy};
  // Here w and x choose which digits are large (8 or 9), and three(w, x, 0) / 2 is the two-bit
  // value wx. For example, declet 0x008 has only v set and decodes to 0, 0, 8.
  switch (three(w, x, 0) / 2) {
    case 0:  // 100
      return {pqr, stu, large_y};
    case 1:  // 101
      return {pqr, large_u, three(s, t, y)};
    case 2:  // 110
      return {large_r, stu, three(p, q, y)};
    default:  // 111: s and t choose
      // When wx is 11, the bits s and t choose among the cases with two or three large digits; st
      // = 11 makes all three digits 8 or 9.
      switch (three(0, s, t)) {
        case 0:
          return {large_r, large_u, three(p, q, y)};
        case 1:
          return {large_r, three(p, q, u), large_y};
        case 2:
          return {pqr, large_u, large_y};
        default:
          return {large_r, large_u, large_y};
      }
  }
}

std::string DecFloatToText(const DecFloatValue& value) {
  std::string text = value.negative ? "-" : "";
  switch (value.kind) {
    case DecFloatValue::Kind::kInfinity:
      return text + "Infinity";
    case DecFloatValue::Kind::kNaN:
      return text + "NaN";
    case DecFloatValue::Kind::kFinite:
      break;
  }
  const std::string digits = CoefficientDigits(value.coefficient);
  const int64_t n = static_cast<int64_t>(digits.size());
  const int64_t e = value.exponent;
  // The adjusted exponent is the exponent of the leading digit. For coefficient 123 with exponent
  // -5, n = 3 and adjusted = -3, so plain form applies: integer_digits = -2 gives "0.00123".
  const int64_t adjusted = n + e - 1;
  if (e <= 0 && adjusted >= -6) {
    const int64_t integer_digits = n + e;
    if (integer_digits <= 0) {
      text += "0.";
      text.append(static_cast<size_t>(-integer_digits), '0');
      text += digits;
    } else if (integer_digits < n) {
      // For coefficient 15 with exponent -1, integer_digits is 1, which gives "1.5".
      text.append(digits, 0, static_cast<size_t>(integer_digits));
      text += '.';
      text.append(digits, static_cast<size_t>(integer_digits));
    } else {
      // Exponent 0 leaves the digits as an integer with no point.
      text += digits;
    }
    return text;
  }
  // Scientific form: coefficient 1 with exponent -7 gives "1E-7", and 123 with exponent 2
  // (adjusted 4) gives "1.23E+4".
  text += digits[0];
  if (n > 1) {
    text += '.';
    text.append(digits, 1);
  }
  text += 'E';
  text += adjusted < 0 ? '-' : '+';
  text += std::to_string(adjusted < 0 ? -adjusted : adjusted);
  return text;
}

}  // namespace kavo_proto
