#include "store/column_names.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/store.h"

namespace kavo_nox {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers repeated bases: the k-th time a base is seen it gets "_k", the base cut so that the
// whole fits max_length; a candidate given to an earlier name is skipped. Bases and candidates
// are compared without regard to ASCII case.
std::vector<std::string> NumberRepeatedNames(const std::vector<std::string>& bases,
                                             std::size_t max_length) {
  std::unordered_map<std::string, int> seen;  // lower-cased base -> last suffix number used
  std::unordered_set<std::string> given;      // lower-cased names given so far
  std::vector<std::string> out;
  out.reserve(bases.size());
  for (const std::string& base : bases) {
    int& k = seen[ToLowerAscii(base)];
    ++k;
    std::string candidate;
    if (k == 1 && given.count(ToLowerAscii(base)) == 0) {
      candidate = base;
    } else {
      if (k == 1) k = 2;
      for (;; ++k) {
        const std::string suffix = "_" + std::to_string(k);
        const std::size_t keep =
            std::min(base.size(), max_length - std::min(max_length, suffix.size()));
        candidate = base.substr(0, keep) + suffix;
        if (given.count(ToLowerAscii(candidate)) == 0) break;
      }
    }
    given.insert(ToLowerAscii(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace

std::string AbapFieldName(const std::string& name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    mapped.push_back(IsUpper(c) || IsDigit(c) || c == '_' ? c : '_');
  }
  const std::size_t first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return "COL";
  const std::size_t last = mapped.find_last_not_of('_');
  std::string field = mapped.substr(first, last - first + 1);
  if (!IsUpper(field[0])) field.insert(0, "C");
  if (field.size() > kMaxAbapFieldName) field.resize(kMaxAbapFieldName);
  return field;
}

std::vector<std::string> UniqueAbapFieldNames(const std::vector<std::string>& names) {
  std::vector<std::string> bases;
  bases.reserve(names.size());
  for (const std::string& name : names) bases.push_back(AbapFieldName(name));
  return NumberRepeatedNames(bases, kMaxAbapFieldName);
}

std::vector<std::string> UniqueColumnNames(const std::vector<std::string>& names) {
  return NumberRepeatedNames(names, std::string::npos);
}

}  // namespace kavo_nox
