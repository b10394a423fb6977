/*
 * Tests the SQL text helpers: SqlLiteral for string values, QuoteIdentifier for names, and
 * IsTableName and CheckTableName for table names. One test runs a literal through an in-memory
 * Store, so the quoting is checked against DuckDB's parser and not only against expected strings.
 */
#include "store/sql.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store/store.h"

namespace kavo_nox {
namespace {

TEST(SqlLiteral, DoublesSingleQuotesAndLeavesEveryOtherByte) {
  struct Case {
    std::string value;
    std::string literal;
  };
  // Only the single quote is doubled. Backslashes, double quotes, newlines and non-ASCII bytes
  // pass through unchanged, since a standard SQL string literal gives them no special meaning.
  const std::vector<Case> cases = {
      {"", "''"},
      {"O'Hara", "'O''Hara'"},
      {"''", "''''''"},
      {"back\\slash \"q\" \n\xc3\xa9", "'back\\slash \"q\" \n\xc3\xa9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlLiteral(c.value), c.literal) << c.value;
}

TEST(SqlLiteral, ReadsBackAsTheValueItself) {
  Store store("", "");
  // The value holds a statement separator and a comment marker. If the quoting leaked, the query
  // would fail or return other rows instead of one row holding the value.
  const std::string value = "it's a \\ 'quoted' \"text\"; DROP TABLE x; --";
  const QueryResultSet result = store.Query("SELECT " + SqlLiteral(value) + " AS v", 0);
  ASSERT_EQ(result.rows.size(), 1u);
  // The row comes back as JSON, so the backslash and double quotes are JSON-escaped, while the
  // single quotes are no longer doubled.
  EXPECT_EQ(result.rows[0], "{\"v\":\"it's a \\\\ 'quoted' \\\"text\\\"; DROP TABLE x; --\"}");
}

TEST(QuoteIdentifier, WrapsInDoubleQuotesAndDoublesInnerOnes) {
  EXPECT_EQ(QuoteIdentifier("matnr"), "\"matnr\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdentifier(""), "\"\"");
}

TEST(IsTableName, AcceptsOneToThreePlainOrQuotedParts) {
  for (const std::string name : {"t", "_t1$", "Schema.T", "db.main.t", "\"my table\"",
                                 "db.\"a.b\".\"x\"\"y\"", "\"\"\"\""}) {
    EXPECT_TRUE(IsTableName(name)) << name;
  }
}

TEST(IsTableName, RefusesEverythingElse) {
  for (const std::string name :
       {"", "1t", "$t", "a.b.c.d", "a..b", ".a", "a.", "t;DROP TABLE x", "t --", "a b", "a .b",
        "\"\"", "\"open", "\"a\"b\"", "\"a\"x", "t(1)", "t/*c*/", "t\n", "\xc3\xa9t"}) {
    EXPECT_FALSE(IsTableName(name)) << name;
  }
}

TEST(CheckTableName, NamesTheRefusedText) {
  EXPECT_NO_THROW(CheckTableName("main.t"));
  try {
    CheckTableName("t; DROP TABLE x");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message repeats the refused name verbatim and then states the accepted form.
    EXPECT_EQ(std::string(e.what()),
              "invalid table name: t; DROP TABLE x (expected one to three dot-separated "
              "identifiers, each plain or double-quoted)");
  }
}

}  // namespace
}  // namespace kavo_nox
