/*
 * Byte-level text helpers: only ASCII letters are case-mapped and only blanks and tabs are
 * trimmed.
 */
#include "bridge/text_functions.h"

#include <cerrno>
#include <cstdlib>

#include "store/json.h"

namespace kavo_nox {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The <= runs one last pass after a trailing comma. For "a, ,b," the passes see "a", " ", "b"
  // and "", and the result is {"a", "b"}. Empty text gives no items.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const size_t first = text.find_first_not_of(" \t", start);
    if (first != std::string::npos && first < end) {
      // first < end guarantees a non-blank in [first, end), so last is found and is at least
      // first.
      const size_t last = text.find_last_not_of(" \t", end - 1);
      items.push_back(text.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return items;
}

std::string ToUpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return text;
}

std::string ReplaceAll(std::string text, const std::string& find, const std::string& replacement) {
  if (find.empty()) return text;
  size_t position = 0;
  while ((position = text.find(find, position)) != std::string::npos) {
    text.replace(position, find.size(), replacement);
    // Jumping past the inserted text keeps a replacement that contains `find` from being expanded
    // again: replacing "a" with "aa" in "aa" gives "aaaa" and stops.
    position += replacement.size();
  }
  return text;
}

std::string JsonStringArray(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) json += ',';
    json += JsonQuote(texts[i]);
  }
  json += ']';
  return json;
}

std::optional<int64_t> ParseLeadingInt64(const std::string& text) {
  // strtoll only sets errno on error, so it is cleared first. "12abc" gives 12, "  -7" gives -7,
  // and "x" consumes nothing and gives nullopt.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace kavo_nox
