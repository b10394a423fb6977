// EV_ROWS of a large answer reaches the function interface in pieces; the caller must still get
// exactly the store's rows joined into one JSON array.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using testing_support::HandlerTest;

std::string JoinedRows(const QueryResultSet& result) {
  std::string joined = "[";
  for (size_t i = 0; i < result.rows.size(); ++i) {
    if (i > 0) joined += ',';
    joined += result.rows[i];
  }
  return joined + "]";
}

TEST_F(HandlerTest, LargeAnswerWithNonAsciiRowsArrivesAsTheJoinedRows) {
  setenv("KAVO_NOX_QUERY_MAX_ROWS", "0", 1);
  // Several hundred kilobytes of rows of varying length, with characters of two, three and four
  // UTF-8 bytes at varying places, and single rows both just under and well over the size of a
  // piece.
  const std::string sql =
      "SELECT i, CASE i % 4 WHEN 0 THEN repeat('x', (i % 37)::INTEGER) || '\xC3\xA4' "
      "WHEN 1 THEN '\xE2\x82\xAC' || repeat('y', (i % 23)::INTEGER) "
      "WHEN 2 THEN repeat('z', (i % 51)::INTEGER) || '\xF0\x9F\x98\x80' ELSE '' END AS s "
      "FROM range(6000) t(i) "
      "UNION ALL SELECT 6000, repeat('\xC3\xA9', 32740) "
      "UNION ALL SELECT 6001, repeat('q', 200000) || '\xC3\xB6' "
      "ORDER BY 1";
  const QueryResultSet expected = global_store->Query(sql, 0);
  ASSERT_EQ(expected.rows.size(), 6002u);

  const auto answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", sql}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_ROW_COUNT"], "6002");
  const std::string rows = answer["EV_ROWS"];
  ASSERT_EQ(rows.size(), JoinedRows(expected).size());
  EXPECT_TRUE(rows == JoinedRows(expected)) << "the rows differ";
  unsetenv("KAVO_NOX_QUERY_MAX_ROWS");
}

}  // namespace
}  // namespace kavo_nox
