/*
 * Checks that the text a cursor page carries for each cell matches, byte for byte, DuckDB's own
 * CAST(... AS VARCHAR) of the same value. EdgeCases lists column types with edge literals, and
 * ValuesTable turns them into an inline VALUES table with a trailing all-NULL row. CursorCells
 * reads that table through OpenCursor, Fetch and CloseCursor and parses the page. QueryCells reads
 * the same table through Query with every column cast to VARCHAR and parses the JSON rows. The two
 * grids are then compared cell by cell.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/asxml_reader.h"
#include "store/json.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

// A column type and edge values of it, as text literals DuckDB casts to the type.
struct TypeCase {
  // DuckDB type name, pasted unquoted after AS in every CAST, so it must be valid SQL type syntax
  // such as DECIMAL(4,1).
  std::string type;
  // Must not be empty, because ValuesTable picks a value by taking the row number modulo this
  // count.
  std::vector<std::string> values;
};

const std::vector<TypeCase>& EdgeCases() {
  // Built once, on the first call, and shared by both tests; the mixed test puts every entry side
  // by side in one table.
  static const std::vector<TypeCase> cases = {
      {"BOOLEAN", {"true", "false"}},
      {"TINYINT", {"-128", "127", "0", "-1"}},
      {"SMALLINT", {"-32768", "32767", "0", "-7"}},
      {"INTEGER", {"-2147483648", "2147483647", "0", "10"}},
      {"BIGINT", {"-9223372036854775808", "9223372036854775807", "0", "-100"}},
      {"UTINYINT", {"0", "255", "9"}},
      {"USMALLINT", {"0", "65535", "10"}},
      {"UINTEGER", {"0", "4294967295", "99"}},
      {"UBIGINT", {"0", "18446744073709551615", "1000"}},
      {"DATE",
       {"1970-01-01", "2024-02-29", "0001-01-01", "0001-12-31 (BC)", "0044-03-15 (BC)",
        "0999-12-31", "0099-01-09", "5881580-07-10", "5877642-06-25 (BC)", "infinity",
        "-infinity"}},
      {"DECIMAL(1,0)", {"-9", "9", "0"}},
      {"DECIMAL(4,1)", {"-999.9", "999.9", "0", "-0.1", "0.5"}},
      {"DECIMAL(3,3)", {"0.123", "-0.999", "0", "-0.001"}},
      {"DECIMAL(9,4)", {"-99999.9999", "12345.0001", "0.0001", "0", "-7"}},
      {"DECIMAL(18,0)", {"-999999999999999999", "999999999999999999", "0"}},
      {"DECIMAL(18,6)", {"-999999999999.999999", "999999999999.999999", "0.000001", "0", "-1.5"}},
      {"DECIMAL(18,18)", {"-0.999999999999999999", "0.000000000000000001", "0"}},
      {"DOUBLE", {"nan",           "-nan",
                  "inf",           "-inf",
                  "-0.0",          "0.0",
                  "1e-300",        "0.1",
                  "123456789.125", "1e22",
                  "1e16",          "9999999999999998",
                  "1e15",          "0.0001",
                  "0.00001",       "-2.5e-7",
                  "100",           "1.5",
                  "5e-324",        "1.7976931348623157e308",
                  "-123.456",      "0.30000000000000004"}},
      // Types written through DuckDB's cast.
      {"HUGEINT",
       {"-170141183460469231731687303715884105728", "170141183460469231731687303715884105727",
        "0"}},
      {"UHUGEINT", {"340282366920938463463374607431768211455", "0"}},
      {"DECIMAL(38,10)", {"-1234567890123456789012345678.0123456789", "0", "0.5"}},
      {"FLOAT", {"0.1", "nan", "-0.0", "-inf", "3.4028235e38", "1e-45"}},
      {"TIMESTAMP",
       {"2024-01-01 12:34:56.789", "1969-12-31 23:59:59.999999", "infinity", "-infinity",
        "1970-01-01 00:00:00", "2000-02-29 00:00:00.000001", "0001-01-01 00:00:00",
        "0001-12-31 (BC) 23:59:59.5", "0044-03-15 (BC) 12:00:00", "0999-12-31 01:02:03.04",
        "294247-01-10 04:00:54.775806", "290309-12-22 (BC) 00:00:00"}},
      {"INTERVAL", {"1 day", "-3 months 2 seconds"}},
      {"VARCHAR", {"plain", "t\xC3\xA4xt"}},
  };
  return cases;
}

// Doubles each embedded quote so the text stays one SQL string literal; for example, it's becomes
// 'it''s'.
std::string SqlLiteral(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// "(VALUES ...) t(i, c0, c1, ...)": column c<k> holds the values of types[k] in turn, enough
// rows for the longest list, and a last row of NULLs; i numbers the rows.
std::string ValuesTable(const std::vector<TypeCase>& types, std::size_t& rows) {
  // The longest value list sets the row count, and shorter lists repeat to fill it.
  std::size_t longest = 0;
  for (const TypeCase& type : types) longest = std::max(longest, type.values.size());
  // One row more than the longest list, for the final row of NULLs that checks NULL handling in
  // every column.
  rows = longest + 1;
  std::string sql = "(VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    sql += std::to_string(row);
    for (const TypeCase& type : types) {
      // Example with BOOLEAN {true,false} and UINTEGER {0,4294967295,99}: longest is 3 and rows is
      // 4; row 2 gives CAST('true' AS BOOLEAN) because 2 % 2 is 0, plus CAST('99' AS UINTEGER);
      // row 3 gives CAST(NULL AS ...) in both columns.
      const std::string value =
          row == longest ? "NULL" : SqlLiteral(type.values[row % type.values.size()]);
      sql += ", CAST(" + value + " AS " + type.type + ")";
    }
    sql += ")";
  }
  // Names the first column i, holding the row number that both readers ORDER BY, and names the
  // rest c0, c1 and so on.
  sql += ") t(i";
  for (std::size_t k = 0; k < types.size(); ++k) sql += ", c" + std::to_string(k);
  return sql + ")";
}

using Cells = std::vector<std::vector<std::optional<std::string>>>;

// Opens a cursor, fetches a single page and closes the cursor before parsing; page is held by
// value, so its xdata outlives the close.
Cells CursorCells(Store& store, const std::string& sql) {
  const CursorOpenResult open = store.OpenCursor(sql);
  // Page size 0, which the idle-cursor test in this document also uses to take the whole result in
  // one page.
  const CursorPage page = store.Fetch(open.handle, 0);
  store.CloseCursor(open.handle);
  Cells cells;
  // The column-name callback is ignored; each row callback turns a null ByteView into nullopt and
  // copies every other value's bytes.
  ParseSxml(
      page.xdata, [](const std::vector<std::string>&) {},
      [&](const std::vector<ByteView>& values, const std::vector<uint32_t>&) {
        std::vector<std::optional<std::string>> row;
        for (const ByteView& value : values) {
          row.push_back(value.is_null() ? std::nullopt : std::optional<std::string>(value.view()));
        }
        cells.push_back(std::move(row));
      });
  return cells;
}

// Reference grid: the rows that Query returns are joined into one JSON array and parsed with
// ParseJsonRecords, with JSON null becoming nullopt.
Cells QueryCells(Store& store, const std::string& sql) {
  const QueryResultSet result = store.Query(sql, 0);
  std::string array = "[";
  // Puts a comma before every row except the first; with rows A and B the text becomes [A,B].
  for (const std::string& row : result.rows) array += (array.size() > 1 ? "," : "") + row;
  Cells cells;
  for (const JsonRecord& record : ParseJsonRecords(array + "]")) {
    std::vector<std::optional<std::string>> row;
    for (const JsonField& field : record) {
      row.push_back(field.is_null ? std::nullopt : std::optional<std::string>(field.text));
    }
    cells.push_back(std::move(row));
  }
  return cells;
}

// Pages the values of types through a cursor and compares every cell with DuckDB's
// CAST(v AS VARCHAR) of the same value.
void ExpectCursorTextsEqualDuckDbCasts(Store& store, const std::vector<TypeCase>& types) {
  std::size_t rows = 0;
  // rows receives the row count, including the NULL row, for checking the sizes of both grids.
  const std::string table = ValuesTable(types, rows);
  std::string plain;
  std::string cast;
  for (std::size_t k = 0; k < types.size(); ++k) {
    const std::string column = "c" + std::to_string(k);
    plain += (k == 0 ? "" : ", ") + column;
    // Each cast keeps its column's name as an alias, so both queries return the same columns in
    // the same order.
    cast += (k == 0 ? "CAST(" : ", CAST(") + column + " AS VARCHAR) AS " + column;
  }
  // The cursor gets the raw typed columns, so its text comes from the cursor's own encoding, while
  // DuckDB's cast supplies the expected text.
  const Cells cursor = CursorCells(store, "SELECT " + plain + " FROM " + table + " ORDER BY i");
  const Cells duckdb = QueryCells(store, "SELECT " + cast + " FROM " + table + " ORDER BY i");
  ASSERT_EQ(duckdb.size(), rows);
  ASSERT_EQ(cursor.size(), rows);
  for (std::size_t row = 0; row < rows; ++row) {
    ASSERT_EQ(cursor[row].size(), types.size());
    ASSERT_EQ(duckdb[row].size(), types.size());
    for (std::size_t k = 0; k < types.size(); ++k) {
      // Only the last row is the NULL row that ValuesTable appended.
      const bool is_null_row = row + 1 == rows;
      const std::string input =
          is_null_row ? "NULL" : types[k].values[row % types[k].values.size()];
      // Makes the reference non-null on every value row, so a cursor that wrote NULL could not
      // pass merely by matching a NULL reference.
      EXPECT_EQ(duckdb[row][k].has_value(), !is_null_row) << types[k].type << " " << input;
      // The message names the type and the input literal, which points straight at the failing
      // edge value.
      EXPECT_EQ(cursor[row][k], duckdb[row][k]) << types[k].type << " " << input;
    }
  }
}

// Each type in its own single-column cursor, on one store reused across the loop.
TEST(CursorCells, WritesEveryEdgeValueOfEachTypeAsDuckDbCastsItToVarchar) {
  Store store("", "");
  for (const TypeCase& type : EdgeCases()) {
    SCOPED_TRACE(type.type);
    ExpectCursorTextsEqualDuckDbCasts(store, {type});
  }
}

// Every type as one column of the same table, so a single chunk mixes all of them; shorter value
// lists repeat by modulo.
TEST(CursorCells, WritesEveryColumnOfAMixedChunkAsDuckDbCastsIt) {
  Store store("", "");
  ExpectCursorTextsEqualDuckDbCasts(store, EdgeCases());
}

}  // namespace
}  // namespace kavo_nox
