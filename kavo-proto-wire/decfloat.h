// DECFLOAT16 and DECFLOAT34 values: the IEEE 754-2008 decimal interchange formats decimal64
// (8 bytes) and decimal128 (16 bytes) with the coefficient in densely packed decimal, as they
// arrive in call imports, and their text form. No arithmetic is done on them.
//
// Input bytes are one unsigned little-endian integer: the first byte is the least significant,
// the last one holds the sign bit. Pure functions; no exceptions.

#ifndef KAVO_PROTO_WIRE_DECFLOAT_H_
#define KAVO_PROTO_WIRE_DECFLOAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo_proto {

__extension__ typedef unsigned __int128 DecFloatCoefficient;  // up to 34 decimal digits

inline constexpr size_t kDecFloat16Bytes = 8;
inline constexpr size_t kDecFloat34Bytes = 16;

// A decoded decimal float. For kInfinity and kNaN only `negative` is meaningful (quiet and
// signalling NaN are not told apart; a NaN payload is ignored).
struct DecFloatValue {
  enum class Kind { kFinite, kInfinity, kNaN };

  Kind kind = Kind::kFinite;
  bool negative = false;
  int32_t exponent = 0;                 // unbiased
  DecFloatCoefficient coefficient = 0;  // as encoded, leading zeros dropped

  friend bool operator==(const DecFloatValue&, const DecFloatValue&) = default;
};

// Decodes a decimal64; nullopt unless `bytes` is exactly 8 bytes long. Every bit pattern of
// that length decodes (non-canonical declets by the same rule as canonical ones).
std::optional<DecFloatValue> DecodeDecFloat16(std::string_view bytes);

// Decodes a decimal128; nullopt unless `bytes` is exactly 16 bytes long.
std::optional<DecFloatValue> DecodeDecFloat34(std::string_view bytes);

// The three decimal digits (most significant first, each 0..9) of a 10-bit densely packed
// declet; only the low 10 bits of `declet` are used.
std::array<uint8_t, 3> DecodeDeclet(uint16_t declet);

// The value as text, by the to-scientific-string rule of the General Decimal Arithmetic:
// "Infinity", "-Infinity", "NaN", "-NaN"; plain notation ("1.5", "0.000005", "0.00") when the
// exponent is at most 0 and the adjusted exponent at least -6, scientific ("1E-7", "1.23E+4")
// otherwise; a negative sign is shown for zero too; no digit is dropped.
std::string DecFloatToText(const DecFloatValue& value);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_WIRE_DECFLOAT_H_
