// Pieces of the JSON ingest (Store::IngestJson) that need no database: the rows matched to
// the column list of the first row, each value checked and given the kind under which it is
// appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/json.h"

namespace kavo_nox {

// How DuckDB types a JSON value written as an SQL literal. Consecutive rows whose values share
// these kinds column by column (NULL goes with anything) are appended as typed values and
// inserted by one statement: each value then reaches the target column through the same cast
// as its literal would, so the table ends up as with one INSERT per row. Decimals carry their
// scale, because 1.5 and 1.50 differ once the target column is text.
enum JsonValueKind : uint32_t {
  kNullKind = 0,
  kStringKind = 1,
  kBooleanKind = 2,
  kIntegerKind = 3,    // at most 18 digits: a BIGINT
  kSoloKind = 4,       // exponent or longer number: only ever inserted by its own statement
  kDecimalKind = 100,  // + scale; at most 18 digits: a DECIMAL(18, scale)
};

// Longest number (in digits) that a BIGINT or a DECIMAL(18, scale) holds exactly.
inline constexpr std::size_t kMaxBatchableDigits = 18;

// The column list: the member names of the first record, each with its position.
struct JsonColumns {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> position;
};

// One JSON record under the column list: its fields in column order, with their kinds.
struct MatchedRow {
  std::vector<const JsonField*> fields;
  std::vector<uint32_t> kinds;
};

// True when text follows the JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const std::string& text);

// The kind of a number that IsJsonNumber accepted.
uint32_t NumberKind(const std::string& text);

// The digits of a number of at most 18 digits, sign applied and decimal point ignored.
int64_t ScaledDigits(const std::string& text);

// The column list of the first record. Throws "JSON ingest: row 1 has member "K" twice".
JsonColumns ColumnsOf(const JsonRecord& first);

// Matches record (row number row, counted from 1) to the columns by member name, so the order
// may differ, but the set must be the same. Numbers must have JSON number syntax, so that no
// other text reaches the SQL. The fields point into record. Throws std::runtime_error
// "JSON ingest: row N " + "has member "K" that the first row lacks", "has member "K" twice",
// "lacks member "K" of the first row" or "has a bad number: T".
MatchedRow MatchRow(const JsonRecord& record, const JsonColumns& columns, std::size_t row);

// Whether row can join a run whose columns have the kinds run so far.
bool FitsRun(const MatchedRow& row, const std::vector<uint32_t>& run);

}  // namespace kavo_nox
