/*
 * Tests ingesting sXML payloads into DuckDB tables through Store::IngestPayload, and the statement
 * text BuildIngestStatement makes for each mode. Payloads are built by SxmlPayload and sent plain,
 * as gzip, or as raw deflate behind a KAVZ prefix, both made by Compress. Each test ingests, then
 * reads the table back as JSON rows or counts. It checks that values equal DuckDB's own casts,
 * that document order survives many chunks and batch statements, and that every failure leaves the
 * table as it was and reports the expected fault. Other tests cover modes, keys and operation
 * columns, init SQL, DDL, Parquet export, and names that must not change the SQL.
 */
#include "store/ingest_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/asxml_writer.h"
#include "store/store.h"
#include "tests/store/error_of.h"
#include "tests/store/sxml_payload.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Row = std::vector<std::optional<std::string>>;

// Compresses data in one deflate call; window_bits -15 gives a raw deflate stream and 31, that is
// 15 + 16, a gzip one.
std::string Compress(const std::string& data, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the largest output for this input, plus 64 spare bytes, so Z_FINISH completes
  // in the one call.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cut down to the bytes actually written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class IngestPayloadTest : public ::testing::Test {
 protected:
  // Each test starts with table mat: text key matnr, date ersda and decimal netpr.
  IngestPayloadTest() : store_("", "") {
    store_.Query("CREATE TABLE mat (matnr VARCHAR PRIMARY KEY, ersda DATE, netpr DECIMAL(13,2))",
                 0);
  }

  // IngestPayload takes target, payload, mode, keys, export path, init SQL, DDL, then the
  // operation column; this helper leaves export, init and DDL empty.
  int64_t Ingest(const std::string& payload, int mode = 0,
                 const std::vector<std::string>& keys = {}, const std::string& op = "",
                 const std::string& target = "mat") {
    return store_.IngestPayload(target, payload, mode, keys, "", "", "", op);
  }

  // Rows come back as JSON objects, the form the expectations use.
  std::vector<std::string> Rows(const std::string& sql) { return store_.Query(sql, 0).rows; }

  std::vector<std::string> Mat() { return Rows("SELECT * FROM mat ORDER BY matnr"); }

  Store store_;
};

TEST(BuildIngestStatement, MergeWithOperationColumnQuotesEveryName) {
  const std::vector<IngestColumn> columns = {
      {"MATNR", IngestColumnKind::kText, ""},
      {"ERSDA", IngestColumnKind::kDate, ""},
      {"NETPR", IngestColumnKind::kCast, "DECIMAL(13,2)"},
      {"OP", IngestColumnKind::kText, ""},
  };
  // Names come out lowercased and quoted, while the target MAT stays as given. A date column turns
  // '0000-00-00', '' and text of only spaces and dashes into NULL before its cast. The operation
  // column is read but not stored: 'd' deletes a match, 'i' and 'u' update or insert, and any
  // other value changes nothing.
  EXPECT_EQ(
      BuildIngestStatement("MAT", columns, 2, {"MATNR"}, "OP"),
      "MERGE INTO MAT AS t USING (SELECT \"matnr\" AS \"matnr\",CASE WHEN \"ersda\"='0000-00-00' "
      "OR \"ersda\"='' OR (\"ersda\"[1] IN (' ','-') AND regexp_full_match(\"ersda\", '[ -]*')) "
      "THEN NULL ELSE \"ersda\"::DATE END AS \"ersda\","
      "\"netpr\"::DECIMAL(13,2) AS \"netpr\", \"op\" FROM kavo_pkg) AS s ON t.\"matnr\" = "
      "s.\"matnr\" WHEN MATCHED AND lower(s.\"op\") = 'd' THEN DELETE WHEN MATCHED AND "
      "lower(s.\"op\") IN ('i','u') THEN UPDATE SET \"ersda\"=s.\"ersda\",\"netpr\"=s.\"netpr\" "
      "WHEN NOT MATCHED AND lower(s.\"op\") IN ('i','u') THEN INSERT (\"matnr\",\"ersda\","
      "\"netpr\") VALUES (s.\"matnr\",s.\"ersda\",s.\"netpr\")");
}

TEST(BuildIngestStatement, ChoosesTheStatementByModeKeysAndOperationColumn) {
  const std::vector<IngestColumn> columns = {{"K", IngestColumnKind::kText, ""},
                                             {"V", IngestColumnKind::kText, ""},
                                             {"Op", IngestColumnKind::kText, ""}};
  const std::string insert =
      "INSERT INTO t (\"k\",\"v\") SELECT \"k\" AS \"k\",\"v\" AS \"v\" FROM kavo_pkg";
  const std::string merge_plain =
      "MERGE INTO t AS t USING (SELECT \"k\" AS \"k\",\"v\" AS \"v\" FROM kavo_pkg) AS s ON "
      "t.\"k\" = s.\"k\" WHEN MATCHED THEN UPDATE SET \"v\"=s.\"v\" WHEN NOT MATCHED THEN "
      "INSERT (\"k\",\"v\") VALUES (s.\"k\",s.\"v\")";
  struct Case {
    int mode;
    std::vector<std::string> keys;
    std::string op;
    std::string statement;
  };
  const std::string insert_all =
      "INSERT INTO t (\"k\",\"v\",\"op\") SELECT \"k\" AS \"k\",\"v\" AS \"v\",\"op\" AS \"op\" "
      "FROM kavo_pkg";
  const std::string merge_all =
      "MERGE INTO t AS t USING (SELECT \"k\" AS \"k\",\"v\" AS \"v\",\"op\" AS \"op\" FROM "
      "kavo_pkg) AS s ON t.\"k\" = s.\"k\" WHEN MATCHED THEN UPDATE SET "
      "\"v\"=s.\"v\",\"op\"=s.\"op\" "
      "WHEN NOT MATCHED THEN INSERT (\"k\",\"v\",\"op\") VALUES (s.\"k\",s.\"v\",s.\"op\")";
  // Mode 0 ignores keys and operation column; mode 1 merges only with keys and disregards the
  // operation column; mode 2 filters or merges by a named operation column, and otherwise stores
  // that column like any other. Keys and the operation column match whatever their case.
  const Case cases[] = {
      {0, {"K"}, "OP", insert},
      {1, {}, "OP", insert},
      {1, {"k"}, "op", merge_plain},
      {2, {}, "", insert_all},
      {2, {}, "OP", insert + " WHERE lower(\"op\") IN ('i','u')"},
      {2, {"K"}, "", merge_all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildIngestStatement("t", columns, c.mode, c.keys, c.op), c.statement) << c.mode;
  }
}

TEST(BuildIngestStatement, LeavesOutUpdateWhenEveryColumnIsAKey) {
  const std::vector<IngestColumn> columns = {{"K", IngestColumnKind::kText, ""}};
  // With the only column a key there is nothing to update, so only WHEN NOT MATCHED remains.
  EXPECT_EQ(BuildIngestStatement("t", columns, 1, {"K"}, ""),
            "MERGE INTO t AS t USING (SELECT \"k\" AS \"k\" FROM kavo_pkg) AS s ON t.\"k\" = "
            "s.\"k\" WHEN NOT MATCHED THEN INSERT (\"k\") VALUES (s.\"k\")");
}

TEST_F(IngestPayloadTest, InsertsPlainDeflateAndGzipPayloadsAlike) {
  const std::string doc = SxmlPayload({"MATNR", "ERSDA", "NETPR"}, {{"A", "2024-01-02", "1.50"}});
  EXPECT_EQ(Ingest(doc), 1);
  store_.Query("DELETE FROM mat", 0);
  // KAVZ followed by a raw deflate stream.
  EXPECT_EQ(Ingest("KAVZ" + Compress(doc, -15)), 1);
  store_.Query("DELETE FROM mat", 0);
  // A gzip stream is taken without any prefix.
  EXPECT_EQ(Ingest(Compress(doc, 31)), 1);
  EXPECT_THAT(Mat(), ElementsAre("{\"matnr\":\"A\",\"ersda\":\"2024-01-02\",\"netpr\":1.50}"));
}

TEST_F(IngestPayloadTest, TurnsEmptyDatesIntoNullAndKeepsEmptyTextsEmpty) {
  const std::string doc =
      SxmlPayload({"MATNR", "ERSDA", "NETPR"}, {{"A", "0000-00-00", "1"},
                                                {"B", std::nullopt, "2"},
                                                {"C", " - ", "3"},
                                                {"D", "--", "4"},
                                                {std::nullopt, "2024-12-31", "5"}});
  EXPECT_EQ(Ingest(doc), 5);
  // Ordered by netpr, 1 to 5: the four odd dates give NULL, and the row whose MATNR is nullopt
  // stores an empty string, not NULL.
  EXPECT_THAT(Rows("SELECT matnr, ersda FROM mat ORDER BY netpr"),
              ElementsAre("{\"matnr\":\"A\",\"ersda\":null}", "{\"matnr\":\"B\",\"ersda\":null}",
                          "{\"matnr\":\"C\",\"ersda\":null}", "{\"matnr\":\"D\",\"ersda\":null}",
                          "{\"matnr\":\"\",\"ersda\":\"2024-12-31\"}"));
}

TEST_F(IngestPayloadTest, StoresEveryValueAsDuckDBsCastOfItsTextToTheColumnType) {
  struct Case {
    std::string type;
    std::optional<std::string> text;
    std::string cast;  // DuckDB's cast of the same text, as SQL
  };
  // Each case pairs the text with the same cast written in SQL, so the expected value is DuckDB's
  // own result, not a fixed string.
  const Case cases[] = {
      {"BOOLEAN", "t", "'t'::BOOLEAN"},
      {"TINYINT", "-128", "'-128'::TINYINT"},
      {"INTEGER", " 42 ", "' 42 '::INTEGER"},
      {"BIGINT", "1_000", "'1_000'::BIGINT"},
      {"HUGEINT", "-170141183460469231731687303715884105728",
       "'-170141183460469231731687303715884105728'::HUGEINT"},
      {"UBIGINT", "18446744073709551615", "'18446744073709551615'::UBIGINT"},
      {"FLOAT", "1e-3", "'1e-3'::FLOAT"},
      {"DOUBLE", "-0.0", "'-0.0'::DOUBLE"},
      {"DECIMAL(13,2)", "1.005", "'1.005'::DECIMAL(13,2)"},
      {"DECIMAL(38,10)", "-12345678901234567890.0123456789",
       "'-12345678901234567890.0123456789'::DECIMAL(38,10)"},
      {"DATE", "2024-02-29", "'2024-02-29'::DATE"},
      {"DATE", " - ", "NULL::DATE"},
      {"DATE", std::nullopt, "NULL::DATE"},
      {"TIME", "23:59:59.999999", "'23:59:59.999999'::TIME"},
      {"TIMESTAMP", "2024-01-02 03:04:05.123456", "'2024-01-02 03:04:05.123456'::TIMESTAMP"},
      {"TIMESTAMP_NS", "2024-01-02T03:04:05.123456789",
       "'2024-01-02T03:04:05.123456789'::"
       "TIMESTAMP_NS"},
      {"INTERVAL", "1 day 2 hours", "'1 day 2 hours'::INTERVAL"},
      {"UUID", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
       "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::UUID"},
  };
  for (const Case& c : cases) {
    store_.Query("CREATE OR REPLACE TABLE typed (k VARCHAR, v " + c.type + ")", 0);
    // Target typed is passed by name; columns K and V match k and v.
    EXPECT_EQ(Ingest(SxmlPayload({"K", "V"}, {{"a", c.text}}), 0, {}, "", "typed"), 1) << c.type;
    // Both sides are cast to VARCHAR, so every type compares as text.
    EXPECT_THAT(Rows("SELECT v::VARCHAR AS v FROM typed"),
                ElementsAre(Rows("SELECT (" + c.cast + ")::VARCHAR AS v")[0]))
        << c.type;
  }
}

TEST_F(IngestPayloadTest, ValueThatDoesNotConvertFailsNamingItsColumnAsTheCastInSqlDoes) {
  store_.Query("CREATE TABLE typed (k VARCHAR, n INTEGER, d DATE)", 0);
  // An empty text for an INTEGER and a date out of range; the column is named as the payload
  // spells it.
  const std::vector<std::pair<Row, std::string>> cases = {
      {{"a", "", "2024-01-01"},
       "Could not convert string '' to INT32 when casting from source "
       "column N"},
      {{"a", "1", "2024-13-45"},
       "date field value out of range: \"2024-13-45\" when casting "
       "from source column D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                Ingest(SxmlPayload({"K", "N", "D"}, {c.first}), 0, {}, "", "typed");
              }),
              "Conversion Error: Failed to append: " + c.second);
  }
  // Neither failing row is stored.
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM typed"), ElementsAre("{\"n\":0}"));
}

TEST_F(IngestPayloadTest, FaultOfEarlierRowsIsReportedBeforeALaterValueThatDoesNotConvert) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({"M" + std::to_string(i), "1"});
  rows[5][0] = "M1";               // a key taken twice, in the first data chunk
  rows[2500][1] = "not a number";  // in a later data chunk of the same statement
  // Row 5 repeats row 1's M1, so the constraint fault comes first in the document and is the one
  // reported.
  EXPECT_THAT(
      ErrorOf([&] {
        Ingest(SxmlPayload({"MATNR", "NETPR"}, rows));
      }),
      HasSubstr("Constraint Error: Failed to append: PRIMARY KEY or UNIQUE constraint violation"));
  EXPECT_TRUE(Mat().empty());
}

TEST_F(IngestPayloadTest, MergesByOperationColumn) {
  // A, B and C exist beforehand.
  store_.Query("INSERT INTO mat VALUES ('A', NULL, 1), ('B', NULL, 2), ('C', NULL, 3)", 0);
  const std::string doc = SxmlPayload(
      {"MATNR", "NETPR", "OP"},
      {{"A", "10", "D"}, {"B", "20", "u"}, {"N", "30", "I"}, {"C", "40", "x"}, {"M", "50", "?"}});
  // Mode 2 with key matnr and operation column op: all 5 rows count, though only some of them
  // change the table.
  EXPECT_EQ(Ingest(doc, 2, {"matnr"}, "op"), 5);
  // A is deleted by D, B is updated by u and N is inserted by I; C's x and M's ? change nothing,
  // so C keeps 3.00 and M never appears.
  EXPECT_THAT(Rows("SELECT matnr, netpr FROM mat ORDER BY matnr"),
              ElementsAre("{\"matnr\":\"B\",\"netpr\":20.00}", "{\"matnr\":\"C\",\"netpr\":3.00}",
                          "{\"matnr\":\"N\",\"netpr\":30.00}"));
}

TEST_F(IngestPayloadTest, UpsertIgnoresTheOperationColumnAndInsertModeFiltersWithoutKeys) {
  store_.Query("INSERT INTO mat VALUES ('A', NULL, 1)", 0);
  // Mode 1 upserts both rows despite their D and x operations.
  EXPECT_EQ(Ingest(SxmlPayload({"MATNR", "NETPR", "OP"}, {{"A", "7", "D"}, {"B", "8", "x"}}), 1,
                   {"MATNR"}, "OP"),
            2);
  EXPECT_THAT(Rows("SELECT matnr, netpr FROM mat ORDER BY matnr"),
              ElementsAre("{\"matnr\":\"A\",\"netpr\":7.00}", "{\"matnr\":\"B\",\"netpr\":8.00}"));
  // Mode 2 without keys inserts only rows whose operation is i or u: C goes in and D does not, yet
  // both count.
  EXPECT_EQ(Ingest(SxmlPayload({"MATNR", "OP"}, {{"C", "i"}, {"D", "d"}}), 2, {}, "OP"), 2);
  EXPECT_THAT(Rows("SELECT matnr FROM mat ORDER BY matnr"),
              ElementsAre("{\"matnr\":\"A\"}", "{\"matnr\":\"B\"}", "{\"matnr\":\"C\"}"));
}

TEST_F(IngestPayloadTest, LoadsFullAndPartialChunksOfLongValuesFromACompressedPayload) {
  // Two counts one apart, so one load ends with a full chunk and the other with a partial one.
  for (int count : {2048, 2049}) {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
      rows.push_back({"MATERIAL-NUMBER-" + std::to_string(i), std::to_string(i)});
    }
    store_.Query("DELETE FROM mat", 0);
    EXPECT_EQ(Ingest("KAVZ" + Compress(SxmlPayload({"MATNR", "NETPR"}, rows), -15)), count);
    // netpr runs 0 to count-1, summing to count*(count-1)/2, 2,096,128 for 2048; as text the
    // largest matnr is MATERIAL-NUMBER-999, since no number has more leading nines.
    EXPECT_THAT(Rows("SELECT count(*) AS n, sum(netpr) AS s, max(matnr) AS m FROM mat"),
                ElementsAre("{\"n\":" + std::to_string(count) +
                            ",\"s\":" + std::to_string(int64_t{count} * (count - 1) / 2) +
                            ".00,\"m\":\"MATERIAL-NUMBER-999\"}"));
  }
}

TEST_F(IngestPayloadTest, KeepsValuesOfEveryLengthIntactFromACompressedPayload) {
  // Values from 30,000 to 69,000 bytes: the chunk's text storage fills blocks, moves on to
  // new ones, and takes the longest values apart.
  const int count = 40;
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    // Row i holds 30,000 + 1,000·i copies of the letter 'a' + i % 26, and netpr i.
    rows.push_back(
        {std::string(30000 + i * 1000, static_cast<char>('a' + i % 26)), std::to_string(i)});
  }
  EXPECT_EQ(Ingest("KAVZ" + Compress(SxmlPayload({"MATNR", "NETPR"}, rows), -15)), count);
  // Rebuilds each expected value from netpr with repeat; all 40 must match.
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM mat WHERE matnr = repeat(chr(97 + CAST(netpr AS "
                   "INTEGER) % 26), 30000 + CAST(netpr AS INTEGER) * 1000)"),
              ElementsAre("{\"n\":" + std::to_string(count) + "}"));
}

TEST_F(IngestPayloadTest, LoadsAValueOfMoreChunksThanAreJoinedAsTheyArrive) {
  // 17 MiB in chunks of 1 KiB: read again from the payload into storage of its length. The
  // digits' period does not divide the chunk length, so chunks out of order would show.
  constexpr int kRepeats = 1782579;
  std::string long_value;
  for (int i = 0; i < kRepeats; ++i) long_value += "0123456789";
  store_.Query("CREATE TABLE notes (id INTEGER, note VARCHAR)", 0);
  const std::string doc = SxmlPayload({"ID", "NOTE"}, {{"1", "a"}, {"2", long_value}, {"3", "c"}});
  // The same document plain and compressed behind KAVZ.
  for (const std::string& payload : {doc, "KAVZ" + Compress(doc, -15)}) {
    store_.Query("DELETE FROM notes", 0);
    EXPECT_EQ(Ingest(payload, 0, {}, "", "notes"), 3);
    // The long note is compared in SQL and shown only as true, while its neighbours a and c must
    // also be intact.
    EXPECT_THAT(Rows("SELECT id, CASE WHEN id = 2 THEN (note = repeat('0123456789', " +
                     std::to_string(kRepeats) +
                     "))::VARCHAR ELSE note END AS note FROM notes "
                     "ORDER BY id"),
                ElementsAre("{\"id\":1,\"note\":\"a\"}", "{\"id\":2,\"note\":\"true\"}",
                            "{\"id\":3,\"note\":\"c\"}"));
  }
}

TEST_F(IngestPayloadTest, FailureAtALateRowLeavesTheTargetUnchanged) {
  store_.Query("INSERT INTO mat VALUES ('KEEP', NULL, 1)", 0);
  std::vector<Row> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back({"M" + std::to_string(i), std::to_string(i)});
  // Row 4500 does not convert.
  std::vector<Row> bad_cast = rows;
  bad_cast[4500][1] = "not a number";
  // Cut by 200 bytes and ended with "T", so the document stops before its rows do.
  std::string truncated = SxmlPayload({"MATNR", "NETPR"}, rows);
  truncated.resize(truncated.size() - 200);
  truncated += "T";
  // A bad cast, a cut document plain and compressed, and a column the table lacks, whose name
  // shows lowercased in the error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {SxmlPayload({"MATNR", "NETPR"}, bad_cast), "Conversion Error"},
      {truncated, "sXML: unexpected end of input"},
      {"KAVZ" + Compress(truncated, -15), "sXML: unexpected end of input"},
      {SxmlPayload({"MATNR", "NOSUCH"}, rows), "nosuch"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf([&] { Ingest(c.first); }), HasSubstr(c.second));
    // Only the KEEP row remains after each failure.
    EXPECT_THAT(Mat(), ElementsAre("{\"matnr\":\"KEEP\",\"ersda\":null,\"netpr\":1.00}"));
  }
  EXPECT_THAT(ErrorOf([&] {
                Ingest(SxmlPayload({"MATNR", "ERSDA"}, {{"X", "2024-13-45"}}));
              }),
              HasSubstr("Conversion Error"));
  // A failing single row changes nothing either.
  EXPECT_EQ(Mat().size(), 1u);
}

TEST_F(IngestPayloadTest, FailureAfterMoreRowsThanTheAppendersFlushCountLeavesTheTargetUnchanged) {
  constexpr int kRows = 205000;  // beyond DuckDB's automatic appender flush at 204,800 rows
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) rows.push_back({"M" + std::to_string(i), "1"});
  const std::string good = SxmlPayload({"MATNR", "NETPR"}, rows);
  // 10 bytes cut from the end, after all 205,000 rows.
  std::string truncated = good.substr(0, good.size() - 10) + "T";
  // The whole message is the document error, with nothing from DuckDB.
  EXPECT_EQ(ErrorOf([&] { Ingest(truncated); }), "sXML: unexpected end of input");
  EXPECT_TRUE(Mat().empty());
  // The good document then loads each row once, so nothing from the failed attempt was left
  // behind.
  EXPECT_EQ(Ingest(good), kRows);
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM mat"),
              ElementsAre("{\"n\":" + std::to_string(kRows) + "}"));
}

TEST_F(IngestPayloadTest, LoadsEveryRowOverSeveralBatchStatements) {
  // Two full batch statements and a third holding a single row.
  const int count = static_cast<int>(2 * kIngestStatementRows + 1);
  std::vector<Row> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) rows.push_back({"M" + std::to_string(i), std::to_string(i)});
  EXPECT_EQ(Ingest("KAVZ" + Compress(SxmlPayload({"MATNR", "NETPR"}, rows), -15)), count);
  // netpr is the row index, so the sum is count*(count-1)/2 and each matnr is M followed by it.
  EXPECT_THAT(Rows("SELECT count(*) AS n, sum(netpr) AS s FROM mat"),
              ElementsAre("{\"n\":" + std::to_string(count) +
                          ",\"s\":" + std::to_string(int64_t{count} * (count - 1) / 2) + ".00}"));
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM mat WHERE matnr <> ('M' || CAST(netpr AS BIGINT))"),
              ElementsAre("{\"n\":0}"));
  // In document order, over every batch statement.
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM mat WHERE CAST(netpr AS BIGINT) <> rowid"),
              ElementsAre("{\"n\":0}"));
}

TEST_F(IngestPayloadTest, ValueThatDoesNotConvertIsReportedBeforeAFaultOfRowsOfLaterBatches) {
  const int count = static_cast<int>(2 * kIngestStatementRows + 10);
  std::vector<Row> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) rows.push_back({"M" + std::to_string(i), "1"});
  rows[3000][1] = "not a number";  // the second data chunk of the first batch
  rows[count - 5][0] = "M10";      // a key taken twice, in the last batch
  // Row 3000's value comes before row count-5's repeat of M10 in the document, so its conversion
  // error is the one reported.
  EXPECT_THAT(ErrorOf([&] {
                Ingest("KAVZ" + Compress(SxmlPayload({"MATNR", "NETPR"}, rows), -15));
              }),
              HasSubstr("Conversion Error: Failed to append: Could not convert string "
                        "\"not a number\" to DECIMAL(13,2) when casting from source column NETPR"));
  EXPECT_TRUE(Mat().empty());
}

// Enough rows for every helper thread to convert several data chunks, and a partial last one.
constexpr int kManyChunksRows = static_cast<int>(12 * kIngestChunkRows + 77);

std::vector<Row> ManyChunksRows() {
  std::vector<Row> rows;
  rows.reserve(kManyChunksRows);
  // For i = 8 the day is 09, zero-padded; for i = 40, 40 % 31 = 9 gives day 10; netpr is i.
  for (int i = 0; i < kManyChunksRows; ++i) {
    // Material numbers longer than a string_t holds in itself, dates of every day of a month.
    rows.push_back({"MATERIAL-NUMBER-" + std::to_string(i),
                    "2024-01-" + std::string(i % 31 < 9 ? "0" : "") + std::to_string(i % 31 + 1),
                    std::to_string(i)});
  }
  return rows;
}

TEST_F(IngestPayloadTest, KeepsDocumentOrderAndEveryValueOverManyChunksPlainAndCompressed) {
  const std::string doc = SxmlPayload({"MATNR", "ERSDA", "NETPR"}, ManyChunksRows());
  for (const std::string& payload : {doc, "KAVZ" + Compress(doc, -15)}) {
    // Emptied between payloads, so the order check compares rowids to the smallest one rather than
    // to 0.
    store_.Query("DELETE FROM mat", 0);
    // ASSERT, so the checks below do not run after a failed load.
    ASSERT_EQ(Ingest(payload), kManyChunksRows);
    EXPECT_THAT(Rows("SELECT count(*) AS n FROM mat"),
                ElementsAre("{\"n\":" + std::to_string(kManyChunksRows) + "}"));
    // Row i of the document is row i of the table and holds exactly its own values.
    EXPECT_THAT(Rows("SELECT count(*) AS n FROM mat WHERE CAST(netpr AS BIGINT) <> rowid - "
                     "(SELECT min(rowid) FROM mat) OR matnr <> 'MATERIAL-NUMBER-' || "
                     "CAST(netpr AS BIGINT) OR day(ersda) <> CAST(netpr AS BIGINT) % 31 + 1 "
                     "OR ersda IS NULL OR netpr <> CAST(netpr AS BIGINT)"),
                ElementsAre("{\"n\":0}"));
  }
}

TEST_F(IngestPayloadTest, ReportsTheFirstFaultInDocumentOrderWhenLaterChunksAlsoFault) {
  // The KEEP row must survive every case.
  store_.Query("INSERT INTO mat VALUES ('KEEP', NULL, 1)", 0);
  const int chunk = static_cast<int>(kIngestChunkRows);
  struct Case {
    std::string name;
    std::vector<std::pair<int, Row>> faults;  // row index, the row put there
    std::string error;
  };
  // Each case puts two faulty rows into the many-chunk document. The expected error is the earlier
  // bad date in case one, the earlier short row in case two, and in case three the short row of
  // chunk 9 rather than the bad value in chunk 1.
  const std::vector<Case> cases = {
      {"values that do not convert in chunks 2 and 5",
       {{4 * chunk + 3, {"X", "2024-01-01", "late"}}, {chunk + 9, {"X", "2024-13-01", "1"}}},
       "date field value out of range: \"2024-13-01\" when casting from source column ERSDA"},
      {"a value that does not convert in chunk 3, a short row in chunk 2",
       {{2 * chunk + 5, {"X", "2024-01-01", "bad"}}, {chunk + 100, {"X", "2024-01-01"}}},
       "asXML row " + std::to_string(chunk + 101) + " has 2 columns, the first row has 3"},
      {"a short row in chunk 9, a value that does not convert in chunk 1",
       {{8 * chunk, {"X"}}, {7, {"X", "2024-01-01", "bad"}}},
       "asXML row " + std::to_string(8 * chunk + 1) + " has 1 columns, the first row has 3"},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows = ManyChunksRows();
    // Overwrites rows by index; a short row holds fewer values than the three columns.
    for (const auto& [index, row] : c.faults) rows[index] = row;
    const std::string doc = SxmlPayload({"MATNR", "ERSDA", "NETPR"}, rows);
    for (const std::string& payload : {doc, "KAVZ" + Compress(doc, -15)}) {
      // Reported rows count from 1, so index chunk + 100 shows as row chunk + 101.
      EXPECT_THAT(ErrorOf([&] { Ingest(payload); }), HasSubstr(c.error)) << c.name;
      EXPECT_THAT(Mat(), ElementsAre("{\"matnr\":\"KEEP\",\"ersda\":null,\"netpr\":1.00}"))
          << c.name;
    }
  }
}

TEST_F(IngestPayloadTest, IngestsAtOnceIntoTwoTablesEachStoreTheirOwnRows) {
  // A second target with the same two columns.
  store_.Query("CREATE TABLE other (matnr VARCHAR PRIMARY KEY, netpr DECIMAL(13,2))", 0);
  const int count = static_cast<int>(kIngestStatementRows + 10);
  std::vector<Row> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) rows.push_back({"M" + std::to_string(i), std::to_string(i)});
  const std::string payload = "KAVZ" + Compress(SxmlPayload({"MATNR", "NETPR"}, rows), -15);
  int64_t other_rows = 0;
  // The same payload goes into other on another thread while mat loads on this one.
  std::thread other([&] { other_rows = Ingest(payload, 0, {}, "", "other"); });
  EXPECT_EQ(Ingest(payload), count);
  other.join();
  EXPECT_EQ(other_rows, count);
  // Each table keeps document order, its netpr equal to its rowid.
  for (const char* table : {"mat", "other"}) {
    EXPECT_THAT(Rows(std::string("SELECT count(*) AS n FROM ") + table +
                     " WHERE CAST(netpr AS BIGINT) <> rowid"),
                ElementsAre("{\"n\":0}"));
  }
}

TEST_F(IngestPayloadTest, ReportsTheFirstFaultInDocumentOrderAfterAnEarlyStatementFailed) {
  const int count = static_cast<int>(kIngestStatementRows + 100);
  std::vector<Row> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) rows.push_back({"M" + std::to_string(i), "1"});
  rows[10][1] = "not a number";  // fails the first batch statement
  const std::string bad_cast = SxmlPayload({"MATNR", "NETPR"}, rows);
  // bad_cast cut short, so the document also fails to end.
  const std::string truncated = bad_cast.substr(0, bad_cast.size() - 10) + "T";
  std::vector<Row> short_row = rows;
  // A one-column row in the second batch statement, on top of row 10's bad value.
  short_row[count - 5] = {"M"};
  const std::string kavz = "KAVZ" + Compress(SxmlPayload({"MATNR", "NETPR"}, short_row), -15);
  // Every payload also holds row 10's bad value; in the last three the expected error is a later
  // document or stream fault, and row count-4 is index count-5 counted from 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bad_cast, "Conversion Error"},
      {truncated, "sXML: unexpected end of input"},
      {SxmlPayload({"MATNR", "NETPR"}, short_row),
       "asXML row " + std::to_string(count - 4) + " has 1 columns, the first row has 2"},
      {kavz.substr(0, kavz.size() - 20), "payload inflate failed: truncated stream"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf([&] { Ingest(c.first); }), HasSubstr(c.second));
    EXPECT_TRUE(Mat().empty());
  }
}

TEST_F(IngestPayloadTest, StopsReadingACompressedPayloadAtTheFirstDocumentError) {
  // Each document goes wrong in its first bytes and is followed by 32 MiB of zeros and a
  // compressed stream cut short: reading on would meet the stream's fault instead.
  const std::string zeros(32u << 20, '\0');
  struct Case {
    std::string document_start;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"XMLB", "sXML: missing BXML magic"},
      {"BXML" + HexDecode("54FF"), "sXML: bad chunk-length lead byte 0xFF off=6/>="},
  };
  for (const Case& c : cases) {
    std::string kavz = "KAVZ" + Compress(c.document_start + zeros, -15);
    kavz.resize(kavz.size() - 8);
    // Tried with and without init SQL; the document error must come first either way.
    for (const std::string init_sql : {"", "CREATE TABLE init_ran (x INTEGER)"}) {
      EXPECT_THAT(ErrorOf([&] { store_.IngestPayload("mat", kavz, 0, {}, "", init_sql, "", ""); }),
                  StartsWith(c.error))
          << init_sql;
    }
  }
  // init_ran never exists, so the init SQL did not run before the document was refused.
  EXPECT_TRUE(Rows("SELECT 1 FROM duckdb_tables() WHERE table_name = 'init_ran'").empty());
}

TEST_F(IngestPayloadTest, FailedExportLeavesTheTargetUnchangedSoThatARetryStoresEachRowOnce) {
  const std::string doc = SxmlPayload({"MATNR", "NETPR"}, {{"A", "1"}, {"B", "2"}});
  // A path inside a folder that does not exist makes the export fail.
  const std::string missing_folder =
      (std::filesystem::temp_directory_path() / "kavo_no_such_folder" / "out.parquet").string();
  for (const std::string& payload : {doc, "KAVZ" + Compress(doc, -15)}) {
    EXPECT_THAT(
        ErrorOf([&] { store_.IngestPayload("mat", payload, 0, {}, missing_folder, "", "", ""); }),
        StartsWith("DuckDB execute failed: "));
    // The failed export leaves mat without rows, so a retry does not store them twice.
    EXPECT_TRUE(Mat().empty());
  }
  // Named with the process id, so separate runs do not share the file.
  const std::string out = (std::filesystem::temp_directory_path() /
                           ("kavo_export_" + std::to_string(::getpid()) + ".parquet"))
                              .string();
  // With a writable path both rows load and the file holds them.
  EXPECT_EQ(store_.IngestPayload("mat", doc, 0, {}, out, "", "", ""), 2);
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM read_parquet('" + out + "')"),
              ElementsAre("{\"n\":2}"));
  std::filesystem::remove(out);
}

TEST_F(IngestPayloadTest, RefusesRowsWhoseColumnsDifferFromTheFirstRow) {
  // Row 2 holds NETPR before MATNR.
  const std::string swapped = SxmlPageHeader() + HexDecode(
                                                     "2B046974656D3C0801"
                                                     "2B054D41544E523C0901540141"
                                                     "3E"
                                                     "2B054E45545052"
                                                     "3C0A01540131"
                                                     "3E"
                                                     "3E"
                                                     "3C0801"
                                                     "3C0A01540132"
                                                     "3E"
                                                     "3C0901540142"
                                                     "3E"
                                                     "3E"
                                                     "3E3E3E");
  // The first row fixes the column order; a row that differs fails, naming its row and column.
  EXPECT_EQ(ErrorOf([&] { Ingest(swapped); }),
            "asXML row 2, column 1: expected MATNR as in the first row");
  // Row 2 with only MATNR fails on its count of columns.
  EXPECT_EQ(ErrorOf([&] {
              Ingest(SxmlPayload({"MATNR", "NETPR"}, {{"A", "1"}, {"B"}}));
            }),
            "asXML row 2 has 1 columns, the first row has 2 (column 2 differs)");
  EXPECT_TRUE(Mat().empty());
}

TEST_F(IngestPayloadTest, DocumentWithoutRowsChangesNothingAndStillExports) {
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("kavo_ingest_" + std::to_string(::getpid()) + ".parquet");
  std::filesystem::remove(out);
  std::vector<std::string> no_names;
  // A writer with no column names gives a document with a header and no rows.
  SxmlWriter empty(std::move(no_names));
  const std::string header_only = empty.Finish();
  // 0 rows, yet the export file is written.
  EXPECT_EQ(store_.IngestPayload("mat", header_only, 0, {}, out.string(), "", "", ""), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
  // An empty payload likewise ingests 0 rows and still exports.
  EXPECT_EQ(store_.IngestPayload("mat", "", 0, {}, out.string(), "", "", ""), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
  EXPECT_TRUE(Mat().empty());
}

TEST_F(IngestPayloadTest, RunsInitSqlAndDdlFirst) {
  // Init SQL creates seen, and DDL creates the target fresh before its one row loads.
  EXPECT_EQ(
      store_.IngestPayload("fresh", SxmlPayload({"A"}, {{"x"}}), 0, {}, "",
                           "CREATE TABLE seen (n INTEGER)", "CREATE TABLE fresh (a VARCHAR)", ""),
      1);
  EXPECT_THAT(Rows("SELECT * FROM fresh"), ElementsAre("{\"a\":\"x\"}"));
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM seen"), ElementsAre("{\"n\":0}"));
}

TEST_F(IngestPayloadTest, AcceptsQualifiedAndQuotedTableNamesAndRefusesAnythingElse) {
  store_.Query("CREATE TABLE \"Odd Name\" (a VARCHAR)", 0);
  // A schema-qualified quoted name holding a space is accepted.
  EXPECT_EQ(Ingest(SxmlPayload({"A"}, {{"q"}}), 0, {}, "", "main.\"Odd Name\""), 1);
  // A three-part name reaches mat.
  EXPECT_EQ(Ingest(SxmlPayload({"MATNR"}, {{"q"}}), 0, {}, "", "memory.main.mat"), 1);
  // Statement text, a comment, four parts, an empty name and an empty quoted name are each refused
  // before anything loads.
  for (const std::string bad : {"mat; DROP TABLE mat", "mat --", "a.b.c.d", "", "\"\""}) {
    EXPECT_THAT(ErrorOf([&] { Ingest(SxmlPayload({"MATNR"}, {{"z"}}), 0, {}, "", bad); }),
                StartsWith("invalid table name: "));
  }
  // Only the row sent through memory.main.mat landed.
  EXPECT_EQ(Mat().size(), 1u);
}

TEST_F(IngestPayloadTest, ColumnNamesFromThePayloadCannotChangeTheStatement) {
  // A column name that tries to close its quote and add a statement.
  const std::string hostile = "netpr\" FROM kavo_pkg; DROP TABLE mat; --";
  // Names are quoted as identifiers, so the statement names an odd column and binding fails.
  EXPECT_THAT(ErrorOf([&] {
                Ingest(SxmlPayload({"MATNR", hostile}, {{"A", "1"}}));
              }),
              HasSubstr("Binder Error"));
  // A key in mode 2 is quoted the same way.
  EXPECT_THAT(
      ErrorOf([&] { Ingest(SxmlPayload({"MATNR"}, {{"A"}}), 2, {"matnr\" = 1 OR \"x"}, ""); }),
      HasSubstr("Binder Error"));
  // mat still exists and holds no rows.
  EXPECT_TRUE(Mat().empty());
}

}  // namespace
}  // namespace kavo_nox
