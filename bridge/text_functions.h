// Small text functions the function-module handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavo_nox {

// The comma-separated items of `text`, each without surrounding blanks and tabs; empty items
// are dropped.
std::vector<std::string> SplitList(const std::string& text);

// `text` with a-z turned into A-Z; every other byte unchanged.
std::string ToUpperAscii(std::string text);

// `text` with every occurrence of `find` replaced, the search going on after each inserted
// replacement; unchanged when `find` is empty.
std::string ReplaceAll(std::string text, const std::string& find, const std::string& replacement);

// "[" + each text through JsonQuote, joined by "," + "]".
std::string JsonStringArray(const std::vector<std::string>& texts);

// The leading signed decimal number of `text` as the standard conversion reads it (leading
// white space, an optional sign, digits; the rest ignored); nullopt when there is no digit or
// the number lies outside the 64-bit range.
std::optional<int64_t> ParseLeadingInt64(const std::string& text);

// Decimal text of a count.
inline std::string DecimalText(int64_t value) { return std::to_string(value); }

}  // namespace kavo_nox
