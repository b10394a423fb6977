/*
 * Quotes values as literals and names as identifiers, joins SQL pieces, picks column names that
 * don't collide, runs SQL, and checks table names from callers. ExecuteSql uses ResultChainError
 * to catch a failure in any statement of a text, not just the first. CheckTableName wraps
 * IsTableName, which calls ScanIdentifier once for each dot-separated part.
 */
#include "store/sql.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb.hpp"

namespace kavo_nox {
namespace {

constexpr char kExecuteFailed[] = "DuckDB execute failed: ";

bool IsIdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentifierByte(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Reads one plain or double-quoted identifier at text[pos]; returns the offset just after it,
// or npos when none stands there.
size_t ScanIdentifier(const std::string& text, size_t pos) {
  if (pos >= text.size()) return std::string::npos;
  // A quoted identifier may hold any bytes; a doubled quote counts as one inner character, so
  // `"a""b"` is scanned to offset 6, just past its closing quote.
  if (text[pos] == '"') {
    size_t i = pos + 1;
    size_t inner = 0;
    for (;;) {
      // An unterminated quoted identifier is no identifier.
      if (i >= text.size()) return std::string::npos;
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          i += 2;
          ++inner;
          continue;
        }
        // The empty quoted identifier `""` has no inner characters and is rejected.
        return inner == 0 ? std::string::npos : i + 1;
      }
      ++i;
      ++inner;
    }
  }
  // A plain identifier must start with a letter or underscore; digits and $ may only follow.
  if (!IsIdentifierStart(text[pos])) return std::string::npos;
  size_t i = pos + 1;
  while (i < text.size() && IsIdentifierByte(text[i])) ++i;
  return i;
}

constexpr int kMaxTableNameParts = 3;  // catalog.schema.table

}  // namespace

std::string ResultChainError(duckdb::QueryResult& first) {
  // Every result in the chain is checked, so a later failing statement is reported even when
  // earlier ones succeeded.
  for (duckdb::QueryResult* result = &first; result != nullptr; result = result->next.get()) {
    if (result->HasError()) return result->GetError();
  }
  return std::string();
}

void ExecuteSql(duckdb::Connection& connection, const std::string& sql) {
  auto result = connection.Query(sql);
  const std::string error = ResultChainError(*result);
  if (!error.empty()) throw std::runtime_error(kExecuteFailed + error);
}

std::string SqlLiteral(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (const char c : value) {
    // O'Neil becomes 'O''Neil'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string JoinSql(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string QuoteIdentifier(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string UnusedColumnName(std::string name, const std::vector<std::string>& taken) {
  while (std::find(taken.begin(), taken.end(), name) != taken.end()) name += "_";
  return name;
}

bool IsTableName(const std::string& text) {
  size_t pos = 0;
  for (int part = 1; part <= kMaxTableNameParts; ++part) {
    pos = ScanIdentifier(text, pos);
    if (pos == std::string::npos) return false;
    if (pos == text.size()) return true;
    // A dot must follow a part that does not end the text; a trailing dot fails on the next scan.
    if (text[pos] != '.') return false;
    ++pos;
  }
  // A fourth part, as in a.b.c.d, leaves the loop and fails here.
  return false;
}

void CheckTableName(const std::string& text) {
  if (!IsTableName(text)) {
    throw std::runtime_error("invalid table name: " + text +
                             " (expected one to three dot-separated identifiers, each plain or "
                             "double-quoted)");
  }
}

}  // namespace kavo_nox
