// DuckDB's own texts of common values, the texts its CAST(v AS VARCHAR) gives, formatted
// straight from their raw data: the cast builds one string per value, which costs more than the
// rest of writing a cursor page or a JSON row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo_nox {

// Room for the longest text of the functions below: a date with a 7-digit year, " (BC)" and a
// time with six fraction digits; a double in exponent form with 17 digits, sign, point and
// "e-308".
inline constexpr std::size_t kMaxValueText = 48;

// Each writes the text to out (room for kMaxValueText bytes) and returns its length.

// A DOUBLE: the shortest digits that read back as the same value, in plain notation with at
// least one fraction digit ("100.0", "0.00012") while the leading digit's power of ten lies in
// [-4, 16), else d[.ddd]e+XX with at least two exponent digits ("1e+16", "-2.5e-07"); "nan"
// and "inf", with a "-" whenever the sign bit is set ("-0.0", "-inf"). Not for FLOAT: DuckDB
// does not always write a float's shortest digits.
std::size_t FormatDouble(double value, char* out);

// A DATE given as days since 1970-01-01: YYYY-MM-DD with the year padded to 4 digits, " (BC)"
// for years before 1, "infinity" and "-infinity" for the two special dates.
std::size_t FormatDate(int32_t days, char* out);

// A TIMESTAMP given as microseconds since 1970-01-01 00:00:00: the date as FormatDate writes it
// (" (BC)" included), a blank, HH:MM:SS and, when the microseconds are not 0, a point and six
// digits without their trailing zeros; "infinity" and "-infinity" for the two special values.
std::size_t FormatTimestamp(int64_t micros, char* out);

}  // namespace kavo_nox
