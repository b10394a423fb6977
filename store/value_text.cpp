/*
 * Writes the VARCHAR texts DuckDB gives for DOUBLE, DATE and TIMESTAMP values straight into a
 * caller's buffer of kMaxValueText bytes, with no string built per value; FormatTimestamp reuses
 * FormatDate for its date part and its two special values.
 */
#include "store/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "duckdb.hpp"
#include "duckdb/common/types/time.hpp"
#include "duckdb/common/types/timestamp.hpp"

namespace kavo_nox {

std::size_t FormatDouble(double value, char* out) {
  constexpr int kMinPlainExponent = -4;
  constexpr int kMaxPlainExponent = 16;  // exclusive
  char* p = out;
  // Tested on the sign bit rather than value < 0, so that -0.0 and a negative NaN also get their
  // "-": -0.0 goes on to print "0e+00", exponent 0, and comes out "-0.0".
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (!std::isfinite(value)) {
    std::memcpy(p, std::isnan(value) ? "nan" : "inf", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // Scientific form of the shortest digits: d[.ddd]e[+-]XX, already the exponent form wanted.
  char scientific[kMaxValueText];
  // std::to_chars in scientific form with no precision gives the shortest digits that read back
  // exactly, and always at least two exponent digits, so the exponent form below is copied
  // unchanged.
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                  std::chars_format::scientific)
                        .ptr;
  const char* e = std::find(static_cast<const char*>(scientific), end, 'e');
  int exponent = 0;
  // std::from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is skipped:
  // "1.25e+01" parses "01" as 1, "1.2e-04" parses "-04" as -4.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < kMinPlainExponent || exponent >= kMaxPlainExponent) {
    std::memcpy(p, scientific, static_cast<std::size_t>(end - scientific));
    return static_cast<std::size_t>(p + (end - scientific) - out);
  }
  // The significant digits without the point: "1.25e+01" gives "125", count 3.
  char digits[kMaxValueText];
  int count = 0;
  for (const char* d = scientific; d < e; ++d) {
    if (*d != '.') digits[count++] = *d;
  }
  const int integer_digits = exponent + 1;
  // Exponent -4 gives integer_digits -3: "1.2e-04" becomes "0." + "000" + "12" = "0.00012".
  if (integer_digits <= 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -integer_digits; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    p += count;
  } else if (count <= integer_digits) {
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    p += count;
    for (int i = count; i < integer_digits; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  } else {
    // The point falls inside the digits: "1.25e+01" with integer_digits 2 gives "12" + "." + "5".
    std::memcpy(p, digits, static_cast<std::size_t>(integer_digits));
    p += integer_digits;
    *p++ = '.';
    std::memcpy(p, digits + integer_digits, static_cast<std::size_t>(count - integer_digits));
    p += count - integer_digits;
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t FormatDate(int32_t days, char* out) {
  const duckdb::date_t date(days);
  static constexpr std::string_view kInfinity = "infinity";
  static constexpr std::string_view kNegativeInfinity = "-infinity";
  if (date == duckdb::date_t::infinity()) {
    std::memcpy(out, kInfinity.data(), kInfinity.size());
    return kInfinity.size();
  }
  if (date == duckdb::date_t::ninfinity()) {
    std::memcpy(out, kNegativeInfinity.data(), kNegativeInfinity.size());
    return kNegativeInfinity.size();
  }
  int32_t year;
  int32_t month;
  int32_t day;
  duckdb::Date::Convert(date, year, month, day);
  // Date::Convert counts year 0 as 1 BC, -1 as 2 BC and so on, so the year is turned into the
  // positive BC year before it is written.
  const bool before_christ = year <= 0;
  if (before_christ) year = -year + 1;
  char* p = out;
  // Pads the year to four digits: year 5 writes three zeros before "5", giving "0005"; a year of
  // 1000 or more gets none.
  for (int32_t pad = 1000; pad > 1 && year < pad; pad /= 10) *p++ = '0';
  p = std::to_chars(p, p + kMaxValueText, year).ptr;
  const auto two_digits = [&p](int32_t n) {
    *p++ = '-';
    *p++ = static_cast<char>('0' + n / 10);
    *p++ = static_cast<char>('0' + n % 10);
  };
  two_digits(month);
  two_digits(day);
  if (before_christ) {
    std::memcpy(p, " (BC)", 5);
    p += 5;
  }
  return static_cast<std::size_t>(p - out);
}

namespace {

// Writes n as two digits.
char* TwoDigits(char* p, int32_t n) {
  *p++ = static_cast<char>('0' + n / 10);
  *p++ = static_cast<char>('0' + n % 10);
  // Returns the position after the two digits so that calls chain; n must lie in [0, 99] to give
  // two digit characters.
  return p;
}

}  // namespace

std::size_t FormatTimestamp(int64_t micros, char* out) {
  const duckdb::timestamp_t timestamp(micros);
  if (timestamp == duckdb::timestamp_t::infinity() ||
      timestamp == duckdb::timestamp_t::ninfinity()) {
    // Both special timestamps are written as the matching special dates, so their texts are
    // exactly FormatDate's "infinity" and "-infinity".
    return FormatDate(timestamp == duckdb::timestamp_t::infinity()
                          ? duckdb::date_t::infinity().days
                          : duckdb::date_t::ninfinity().days,
                      out);
  }
  duckdb::date_t date;
  duckdb::dtime_t time;
  duckdb::Timestamp::Convert(timestamp, date, time);
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t micro;
  duckdb::Time::Convert(time, hour, minute, second, micro);
  char* p = out + FormatDate(date.days, out);
  *p++ = ' ';
  p = TwoDigits(p, hour);
  *p++ = ':';
  p = TwoDigits(p, minute);
  *p++ = ':';
  p = TwoDigits(p, second);
  if (micro != 0) {
    // Six digits, trailing zeros dropped: .5 for 500000, .000001 for 1.
    char digits[6];
    for (int i = 5; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + micro % 10);
      micro /= 10;
    }
    // micro is not 0 here, so at least one digit is non-zero and this trimming loop always stops
    // before used reaches 0.
    int used = 6;
    while (digits[used - 1] == '0') --used;
    *p++ = '.';
    std::memcpy(p, digits, static_cast<std::size_t>(used));
    p += used;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace kavo_nox
