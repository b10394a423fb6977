// The checks of the JSON ingest on arbitrary rows: the records of the input, when it parses,
// matched to the first record's members. A row either fails with the ingest's own row error
// or comes out with every column filled and each value's kind telling what it holds; a number's
// syntax is checked against a plain reading of the JSON number grammar, also for the raw input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/ingest_json.h"
#include "store/json.h"

namespace {

bool Digits(const std::string& text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > start;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, read another way than the ingest reads it.
bool GrammarNumber(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t integer = i;
  if (!Digits(text, i)) return false;
  if (text[integer] == '0' && i - integer > 1) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!Digits(text, i)) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!Digits(text, i)) return false;
  }
  return i == text.size();
}

void CheckNumber(const std::string& text) {
  if (kavo_nox::IsJsonNumber(text) != GrammarNumber(text)) __builtin_trap();
  if (!GrammarNumber(text)) return;
  const uint32_t kind = kavo_nox::NumberKind(text);
  const bool exponent = text.find_first_of("eE") != std::string::npos;
  const std::size_t dot = text.find('.');
  if (exponent && kind != kavo_nox::kSoloKind) __builtin_trap();
  if (kind == kavo_nox::kSoloKind) return;
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() > kavo_nox::kMaxBatchableDigits) __builtin_trap();
  if ((dot == std::string::npos) != (kind == kavo_nox::kIntegerKind)) __builtin_trap();
  if (dot != std::string::npos && kind != kavo_nox::kDecimalKind + (text.size() - dot - 1)) {
    __builtin_trap();
  }
  const long long value = std::strtoll(digits.c_str(), nullptr, 10);
  if (kavo_nox::ScaledDigits(text) != (text[0] == '-' ? -value : value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckNumber(text);
  std::vector<kavo_nox::JsonRecord> records;
  try {
    records = kavo_nox::ParseJsonRecords(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (records.empty()) return 0;
  kavo_nox::JsonColumns columns;
  try {
    columns = kavo_nox::ColumnsOf(records.front());
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("JSON ingest: row 1 has member ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (std::size_t r = 0; r < records.size(); ++r) {
    kavo_nox::MatchedRow row;
    try {
      row = kavo_nox::MatchRow(records[r], columns, r + 1);
    } catch (const std::runtime_error& e) {
      const std::string prefix = "JSON ingest: row " + std::to_string(r + 1) + " ";
      if (std::string(e.what()).rfind(prefix, 0) != 0) __builtin_trap();
      continue;
    }
    if (row.fields.size() != columns.names.size() || row.kinds.size() != row.fields.size()) {
      __builtin_trap();
    }
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
      const kavo_nox::JsonField* field = row.fields[i];
      if (field == nullptr || field->key != columns.names[i]) __builtin_trap();
      const uint32_t kind = row.kinds[i];
      if ((kind == kavo_nox::kNullKind) != field->is_null) __builtin_trap();
      if ((kind == kavo_nox::kStringKind) != field->is_string) __builtin_trap();
      if (kind >= kavo_nox::kIntegerKind) CheckNumber(field->text);
    }
    // A row always joins a run of its own kinds, unless one of them stands alone.
    bool solo = false;
    for (uint32_t kind : row.kinds) solo = solo || kind == kavo_nox::kSoloKind;
    if (kavo_nox::FitsRun(row, row.kinds) == solo) __builtin_trap();
  }
  return 0;
}
