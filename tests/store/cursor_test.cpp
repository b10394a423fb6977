/*
 * Tests the cursor API of Store. OpenCursor returns a handle of the form cur_N together with
 * ABAP-safe column names and DuckDB types. Repeated Fetch calls return pages whose xdata is an
 * SXML page, along with a fetched count and a done flag, and CloseCursor or the idle sweep
 * (CloseIdleCursors, CloseIdleCursorsAt) ends the cursor. Decode turns a page back into column
 * names and nullable cell texts for comparison. The tests show that handle numbers count up per
 * store and skip nothing on failed opens, that at most 64 cursors are open at once, that closing
 * or destroying the store must not wait on running queries, and that cursors can be fetched from
 * several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/asxml_reader.h"
#include "store/asxml_writer.h"
#include "store/cursor_registry.h"
#include "store/store.h"
#include "tests/store/error_of.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A page as ParseSxml reports it: names from the header callback, and one row per row callback
// with nullopt for null cells.
struct DecodedPage {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// The second vector passed to the row callback is ignored; only the values are kept, and each is
// copied out of its ByteView.
DecodedPage Decode(const std::string& xdata) {
  DecodedPage page;
  ParseSxml(
      xdata, [&](const std::vector<std::string>& names) { page.names = names; },
      [&](const std::vector<ByteView>& values, const std::vector<uint32_t>&) {
        std::vector<std::optional<std::string>> row;
        for (const ByteView& v : values) {
          row.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.view()));
        }
        page.rows.push_back(row);
      });
  return page;
}

class CursorTest : public ::testing::Test {
 protected:
  // A fresh store per test, so handle numbering starts at cur_1; the unique_ptr lets a test
  // replace the store or destroy it early.
  CursorTest() : store_(std::make_unique<Store>("", "")) {}
  std::unique_ptr<Store> store_;
};

// The expected pairs show the rules: upper case, runs of other characters turned into one
// underscore, underscores trimmed at both ends, non-ASCII bytes dropped, COL when nothing is left,
// a C prefix before a leading digit, and a cut at 30 characters; for example, Mat-Nr. becomes
// MAT_NR.
TEST(AbapFieldName, MakesNamesAbapSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"a", "A"},
      {"a b", "A_B"},
      {"__x__", "X"},
      {"___", "COL"},
      {"", "COL"},
      {"!?", "COL"},
      {"1st", "C1ST"},
      {"\xC3\xA4\xC3\xB6"
       "b",
       "B"},
      {"Mat-Nr.", "MAT_NR"},
      {std::string(40, 'q'), std::string(30, 'Q')},
  };
  for (const auto& [name, field] : cases) EXPECT_EQ(AbapFieldName(name), field) << name;
}

// Repeats get _2, _3 and so on, skipping any name already given: in {A, A, A_2} the third name
// finds A_2 taken and becomes A_2_2, while in {A_2, A, A} the third skips A_2 and becomes A_3. A
// 40-character name is cut to 28 so that the suffix keeps it at 30.
TEST(UniqueAbapFieldNames, NumbersRepeatedNamesAndNeverGivesTheSameNameTwice) {
  const std::string forty(40, 'x');
  EXPECT_THAT(UniqueAbapFieldNames({"a", "A", "a b"}), ElementsAre("A", "A_2", "A_B"));
  EXPECT_THAT(UniqueAbapFieldNames({"_", "?", "__"}), ElementsAre("COL", "COL_2", "COL_3"));
  EXPECT_THAT(UniqueAbapFieldNames({forty, forty}),
              ElementsAre(std::string(30, 'X'), std::string(28, 'X') + "_2"));
  EXPECT_THAT(UniqueAbapFieldNames({"A", "A", "A_2"}), ElementsAre("A", "A_2", "A_2_2"));
  EXPECT_THAT(UniqueAbapFieldNames({"A_2", "A", "A"}), ElementsAre("A_2", "A", "A_3"));
}

// The two columns aliased id become ID and ID_2, and types are reported as DuckDB names, including
// the DECIMAL precision and scale.
TEST_F(CursorTest, OpenReturnsHandleAndAbapColumnsWithTypes) {
  const CursorOpenResult open = store_->OpenCursor(
      "SELECT 1::INTEGER AS id, 'x' AS \"first name\", 2.5::DECIMAL(13,2) AS id");
  EXPECT_EQ(open.handle, "cur_1");
  ASSERT_EQ(open.columns.size(), 3u);
  EXPECT_EQ(open.columns[0].name, "ID");
  EXPECT_EQ(open.columns[0].type, "INTEGER");
  EXPECT_EQ(open.columns[1].name, "FIRST_NAME");
  EXPECT_EQ(open.columns[1].type, "VARCHAR");
  EXPECT_EQ(open.columns[2].name, "ID_2");
  EXPECT_EQ(open.columns[2].type, "DECIMAL(13,2)");
}

TEST_F(CursorTest, PageIsByteExact) {
  const CursorOpenResult open =
      store_->OpenCursor("SELECT * FROM (VALUES (1, NULL), (2, 'Bob')) t(id, name) ORDER BY id");
  // A page size of 100 with only 2 rows, so this single page is also the last one.
  const CursorPage page = store_->Fetch(open.handle, 100);
  EXPECT_EQ(page.fetched, 2);
  EXPECT_TRUE(page.done);
  const std::string rows = HexDecode(
      "2B046974656D3C0801"
      "2B0249443C0901540131"
      "3E"
      "2B044E414D453C0A01"
      "3E"
      "3E"
      "3C0801"
      "3C0901540132"
      "3E"
      "3C0A015403426F62"
      "3E"
      "3E"
      "3E3E3E");
  // The whole page is compared as bytes, header included, so any change in how names, values or
  // nulls are encoded fails here.
  EXPECT_EQ(page.xdata, SxmlPageHeader() + rows);
}

// 10000 rows fetched 3000 at a time, so a page spans several chunks; each page must equal what one
// SxmlWriter would write for the same rows.
TEST_F(CursorTest, PagesOfManyChunksAreByteExactLikeOneWriterPerPage) {
  const CursorOpenResult open = store_->OpenCursor(
      "SELECT i AS id, CASE WHEN i % 3 = 0 THEN NULL ELSE 'r' || i END AS name "
      "FROM range(10000) t(i) ORDER BY i");
  int64_t next = 0;
  for (bool done = false; !done;) {
    const CursorPage page = store_->Fetch(open.handle, 3000);
    done = page.done;
    // The final done page may be empty, and there is nothing to compare in it.
    if (page.fetched == 0) continue;
    SxmlWriter expected({"ID", "NAME"});
    for (int64_t row = 0; row < page.fetched; ++row, ++next) {
      const std::string id = std::to_string(next);
      // A NULL name is written as an empty column here, and the byte comparison requires the
      // cursor to produce the same bytes.
      const std::string name = next % 3 == 0 ? "" : "r" + id;
      expected.BeginRow();
      expected.WriteColumn(0, id.data(), id.size());
      expected.WriteColumn(1, name.data(), name.size());
      expected.EndRow();
    }
    ASSERT_EQ(page.xdata, expected.Finish()) << "page ending at row " << next;
  }
  EXPECT_EQ(next, 10000);
}

TEST_F(CursorTest, WritesEveryTypeAsDuckDbText) {
  const CursorOpenResult open = store_->OpenCursor(
      "SELECT true AS b, -7::TINYINT AS ti, 42::INTEGER AS i, 9007199254740993::BIGINT AS bi, "
      "200::UTINYINT AS ut, 1.5::DOUBLE AS d, 0.1::FLOAT AS f, 12.5::DECIMAL(13,2) AS dec, "
      "DATE '2024-01-02' AS dt, TIMESTAMP '2024-01-02 03:04:05' AS ts, TIME '10:11:12' AS tm, "
      "INTERVAL 3 DAY AS iv, '\\xAA'::BLOB AS bl, [1, 2] AS li, {'k': 'v'} AS st, "
      "'00000000-0000-0000-0000-000000000001'::UUID AS u, "
      "170141183460469231731687303715884105727::HUGEINT AS h, "
      "NULL::INTEGER AS n, '' AS e, 'K\xC3\xA4se' AS s");
  const CursorPage page = store_->Fetch(open.handle, 10);
  const DecodedPage decoded = Decode(page.xdata);
  ASSERT_EQ(decoded.rows.size(), 1u);
  // Both NULL::INTEGER and the empty string '' decode as nullopt, so the page does not tell them
  // apart.
  EXPECT_THAT(decoded.rows[0],
              ElementsAre("true", "-7", "42", "9007199254740993", "200", "1.5", "0.1", "12.50",
                          "2024-01-02", "2024-01-02 03:04:05", "10:11:12", "3 days", "\\xAA",
                          "[1, 2]", "{'k': v}", "00000000-0000-0000-0000-000000000001",
                          "170141183460469231731687303715884105727", std::nullopt, std::nullopt,
                          "K\xC3\xA4se"));
}

TEST_F(CursorTest, LongTextsCrossChunkBoundariesIntact) {
  // 1000 three-byte UTF-8 characters plus end, 3003 bytes in one cell.
  const CursorOpenResult open =
      store_->OpenCursor("SELECT repeat('\xE2\x82\xAC', 1000) || 'end' AS t");
  const DecodedPage decoded = Decode(store_->Fetch(open.handle, 10).xdata);
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "\xE2\x82\xAC";
  EXPECT_THAT(decoded.rows[0], ElementsAre(expected + "end"));
}

TEST_F(CursorTest, PagesHoldWholeChunksAndEveryRowOnce) {
  const CursorOpenResult open = store_->OpenCursor("SELECT i FROM range(10000) t(i) ORDER BY i");
  int64_t expected = 0;
  bool done = false;
  int pages = 0;
  while (!done) {
    // Only the first fetch asks for 3000; the later requests for 5 still get at least 3000 rows on
    // every page that is not the last.
    const CursorPage page = store_->Fetch(open.handle, pages == 0 ? 3000 : 5);
    ++pages;
    done = page.done;
    if (!done) {
      EXPECT_GE(page.fetched, 3000) << "the first fetch fixes the page size";
    }
    if (page.fetched == 0) continue;
    const DecodedPage decoded = Decode(page.xdata);
    ASSERT_EQ(static_cast<int64_t>(decoded.rows.size()), page.fetched);
    for (const auto& row : decoded.rows) EXPECT_EQ(row[0], std::to_string(expected++));
  }
  EXPECT_EQ(expected, 10000);
  // Since every non-final page holds at least 3000 of the 10000 rows, there are at most four of
  // them, plus a possibly empty last page.
  EXPECT_LE(pages, 5);
  // Once done, further fetches keep returning empty done pages instead of failing.
  for (int i = 0; i < 2; ++i) {
    const CursorPage after = store_->Fetch(open.handle, 100);
    EXPECT_TRUE(after.done);
    EXPECT_EQ(after.fetched, 0);
    EXPECT_TRUE(after.xdata.empty());
  }
}

TEST_F(CursorTest, PageFilledByTheLastChunkIsNotDoneAndTheNextIsEmpty) {
  const CursorOpenResult full = store_->OpenCursor("SELECT * FROM range(10)");
  const CursorPage first = store_->Fetch(full.handle, 10);
  EXPECT_EQ(first.fetched, 10);
  // A page filled exactly by the last rows cannot know yet that no rows follow; the next fetch
  // reports done with no data.
  EXPECT_FALSE(first.done);
  const CursorPage second = store_->Fetch(full.handle, 10);
  EXPECT_EQ(second.fetched, 0);
  EXPECT_TRUE(second.done);
  EXPECT_TRUE(second.xdata.empty());

  const CursorOpenResult short_page = store_->OpenCursor("SELECT * FROM range(10)");
  // Asking for more rows than are left lets the single page report done at once.
  const CursorPage only = store_->Fetch(short_page.handle, 11);
  EXPECT_EQ(only.fetched, 10);
  EXPECT_TRUE(only.done);
}

TEST_F(CursorTest, EmptyResultGivesAnEmptyDonePage) {
  const CursorOpenResult open = store_->OpenCursor("SELECT 1 AS x WHERE false");
  const CursorPage page = store_->Fetch(open.handle, 10);
  EXPECT_EQ(page.fetched, 0);
  EXPECT_TRUE(page.done);
  EXPECT_TRUE(page.xdata.empty());
}

TEST_F(CursorTest, PagesTheLastStatementOfSeveralAfterRunningTheOthersInOrder) {
  // Each case gives the SQL text, the expected column names of its last statement and that
  // statement's only row.
  const struct {
    const char* sql;
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> row;
  } cases[] = {
      {"SELECT 1 AS a; SELECT 2 AS b", {"B"}, {"2"}},
      {"CREATE TEMP TABLE made AS SELECT 7 AS v; INSERT INTO made VALUES (8); "
       "SELECT sum(v) AS total FROM made",
       {"TOTAL"},
       {"15"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const CursorOpenResult open = store_->OpenCursor(c.sql);
    std::vector<std::string> names;
    for (const ColumnDesc& column : open.columns) names.push_back(column.name);
    EXPECT_EQ(names, c.columns);
    const DecodedPage page = Decode(store_->Fetch(open.handle, 10).xdata);
    EXPECT_THAT(page.rows, ElementsAre(c.row));
  }
  // A failing statement ends the text: nothing after it runs, and nothing is registered.
  EXPECT_THAT(
      ErrorOf([&] { store_->OpenCursor("SELECT nope; CREATE TABLE after_failure(i INT)"); }),
      StartsWith("DuckDB query failed: Binder Error"));
  EXPECT_THAT(ErrorOf([&] { store_->Query("SELECT * FROM after_failure", 0); }),
              HasSubstr("after_failure"));
  // The two earlier opens took cur_1 and cur_2, so cur_3 shows that the failed open used up no
  // number.
  EXPECT_EQ(store_->OpenCursor("SELECT 1").handle, "cur_3");
}

TEST_F(CursorTest, AnOrderedResultKeepsItsOrderThoughItsRowsAreEncodedInParallel) {
  // Enough rows for encoding to run in parallel; the descending order makes a reordered chunk show
  // up as a break in the countdown.
  constexpr int64_t kRows = 300000;
  const CursorOpenResult open = store_->OpenCursor(
      "SELECT i, 'r' || i AS s FROM range(" + std::to_string(kRows) + ") t(i) ORDER BY i DESC");
  int64_t next = kRows - 1;
  for (bool done = false; !done;) {
    const CursorPage page = store_->Fetch(open.handle, 7000);
    done = page.done;
    for (const auto& row : Decode(page.xdata).rows) {
      ASSERT_EQ(row[0], std::to_string(next)) << "rows out of order";
      ASSERT_EQ(row[1], "r" + std::to_string(next));
      --next;
    }
  }
  EXPECT_EQ(next, -1);
}

TEST_F(CursorTest, SixtyFifthOpenIsRefusedBeforeItsStatementsRun) {
  for (int i = 1; i <= 64; ++i)
    EXPECT_EQ(store_->OpenCursor("SELECT 1").handle, "cur_" + std::to_string(i));
  // The refusal comes before the CREATE runs, as the following query on opened shows by failing.
  EXPECT_EQ(ErrorOf([&] { store_->OpenCursor("CREATE TABLE opened AS SELECT 1 AS x; SELECT 1"); }),
            "too many open cursors");
  EXPECT_THAT(ErrorOf([&] { store_->Query("SELECT * FROM opened", 0); }), HasSubstr("opened"));
  store_->CloseCursor("cur_7");
  // Closing cur_7 frees a slot, but numbering goes on from 65 rather than reusing the freed
  // number.
  EXPECT_EQ(store_->OpenCursor("SELECT 1").handle, "cur_65");
}

TEST_F(CursorTest, OpensAtTheSameTimeNeverHoldMoreThanSixtyFourCursors) {
  constexpr int kOpeners = 100;
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::atomic<int> opened{0};
  std::vector<std::string> refusals(kOpeners);
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    // Each opener waits on the condition variable until started is set, so that all 100 calls to
    // OpenCursor race together.
    openers.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return started; });
      }
      refusals[i] = ErrorOf([&] {
        store_->OpenCursor("SELECT 1");
        ++opened;
      });
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  for (std::thread& opener : openers) opener.join();
  // Exactly 64 succeed; the refusals that do not read no error must all be the limit message.
  EXPECT_EQ(opened, 64);
  for (const std::string& refusal : refusals) {
    if (refusal != "no error") {
      EXPECT_EQ(refusal, "too many open cursors");
    }
  }
}

TEST_F(CursorTest, FailedOpenRegistersNothingAndUsesUpNoNumber) {
  EXPECT_THAT(ErrorOf([&] { store_->OpenCursor("SELEC 1"); }),
              StartsWith("DuckDB query failed: Parser Error"));
  // A statement that fails before its first rows fails the open, as a streaming result does.
  EXPECT_EQ(ErrorOf([&] { store_->OpenCursor("SELECT error('at once') AS e"); }),
            "DuckDB query failed: Invalid Input Error: at once");
  // Neither the parse failure nor the failure at the first rows took a number.
  EXPECT_EQ(store_->OpenCursor("SELECT 1").handle, "cur_1");
}

TEST_F(CursorTest, RefusesMoreColumnsThanAPageCanNumber) {
  std::string sql = "SELECT 0 AS c0";
  // Builds 4088 columns, c0 to c4087, one more than the limit the error states.
  for (int i = 1; i <= 4087; ++i) sql += ", 0 AS c" + std::to_string(i);
  EXPECT_EQ(ErrorOf([&] { store_->OpenCursor(sql); }),
            "too many columns for a cursor page: 4088 (at most 4087)");
  EXPECT_EQ(store_->OpenCursor("SELECT 1").handle, "cur_1");
}

TEST_F(CursorTest, UnknownAndClosedHandlesFailFetchAndCloseIgnoresThem) {
  EXPECT_EQ(ErrorOf([&] { store_->Fetch("cur_9", 10); }), "unknown cursor handle: cur_9");
  const CursorOpenResult open = store_->OpenCursor("SELECT 1");
  store_->CloseCursor(open.handle);
  // A second close of the same handle is ignored, while a fetch on it fails as unknown.
  EXPECT_NO_THROW(store_->CloseCursor(open.handle));
  EXPECT_EQ(ErrorOf([&] { store_->Fetch(open.handle, 10); }), "unknown cursor handle: cur_1");
}

TEST_F(CursorTest, FailureOfAPageIsRaisedByTheFetchThatTakesItAndTheCursorStays) {
  // One thread, so that the rows before the failure come first.
  store_ = std::make_unique<Store>("", "SET threads=1");
  const CursorOpenResult open = store_->OpenCursor(
      "SELECT CASE WHEN i < 150000 THEN i ELSE error('boom at ' || i) END AS v, i AS c "
      "FROM range(200000) t(i)");
  EXPECT_GT(store_->Fetch(open.handle, 1000).fetched, 0) << "rows before the failure come first";
  std::string error;
  // The error surfaces in some later fetch, not necessarily the next one, so up to 200 fetches are
  // tried; no error counts as a page taken without failing.
  for (int i = 0; i < 200 && error.empty(); ++i) {
    error = ErrorOf([&] { store_->Fetch(open.handle, 1000); });
    if (error == "no error") error.clear();
  }
  EXPECT_THAT(error, StartsWith("DuckDB query failed: "));
  EXPECT_THAT(error, HasSubstr("boom at"));
  // After the failure the handle is still registered, so a further fetch gives some other error or
  // none.
  EXPECT_THAT(ErrorOf([&] { store_->Fetch(open.handle, 1000); }),
              testing::Not(HasSubstr("unknown cursor handle")));
}

TEST_F(CursorTest, ClosingOrDestroyingDuringReadAheadWaitsForTheTask) {
  const CursorOpenResult a =
      store_->OpenCursor("SELECT i, i::VARCHAR AS s FROM range(300000) t(i)");
  const CursorOpenResult b =
      store_->OpenCursor("SELECT i, i::VARCHAR AS s FROM range(300000) t(i)");
  EXPECT_FALSE(store_->Fetch(a.handle, 50000).done);
  EXPECT_FALSE(store_->Fetch(b.handle, 50000).done);
  store_->CloseCursor(a.handle);
  // The test passes by returning without a crash or hang while b may still be reading ahead.
  store_.reset();  // b's read-ahead may still run
  SUCCEED();
}

TEST_F(CursorTest, ClosingAndDestroyingEndQueriesStillRunningAtOnce) {
  // One query is held up by its reader (its queue of pieces is full), the others compute for
  // hours after their first row; none may keep the close or the store's end waiting.
  const CursorOpenResult held = store_->OpenCursor("SELECT * FROM range(1000000000000) t(i)");
  EXPECT_FALSE(store_->Fetch(held.handle, 10).done);
  const CursorOpenResult computing =
      store_->OpenCursor("SELECT 1 UNION ALL SELECT sum(i) FROM range(10000000000000) t(i)");
  // This cursor is never closed, so only destroying the store can stop its query.
  store_->OpenCursor("SELECT 1 UNION ALL SELECT sum(i) FROM range(10000000000000) t(i)");
  store_->CloseCursor(computing.handle);
  store_.reset();
  SUCCEED() << "returned, so both queries were stopped";
}

// Closes idle cursors only when asked to look, with the clock the test gives.
class IdleCursorTest : public CursorTest {
 protected:
  // Registers a 15-minute setting and a callback that records the closed handles; the callback can
  // run on another thread, hence the mutex.
  IdleCursorTest() {
    store_->CloseIdleCursors(kIdle, [this](const std::string& handle, std::chrono::milliseconds) {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_.push_back(handle);
    });
  }
  std::vector<std::string> Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // A minute past the idle setting from now, late enough for any cursor not in use to count as
  // idle.
  static std::chrono::steady_clock::time_point Later() {
    return std::chrono::steady_clock::now() + kIdle + std::chrono::minutes(1);
  }

  static constexpr std::chrono::milliseconds kIdle = std::chrono::minutes(15);
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

TEST_F(IdleCursorTest, AnAbandonedCursorIsClosedAndItsTransactionNoLongerHoldsDeletedKeys) {
  store_->Query("CREATE TABLE keyed (id INTEGER PRIMARY KEY); INSERT INTO keyed VALUES (1)", 0);
  // Opened and never fetched, so that no read-ahead keeps it in use; its query waits for a reader.
  const CursorOpenResult open =
      store_->OpenCursor("SELECT k.id, r.i FROM keyed k, range(100000000) r(i)");
  // The open cursor's transaction still sees row 1, so inserting the same key again fails until
  // the cursor is closed.
  store_->Query("DELETE FROM keyed WHERE id = 1", 0);
  EXPECT_THAT(ErrorOf([&] { store_->Query("INSERT INTO keyed VALUES (1)", 0); }),
              HasSubstr("Duplicate key"))
      << "the open cursor's transaction still sees the row";

  store_->CloseIdleCursorsAt(std::chrono::steady_clock::now());
  EXPECT_TRUE(Closed().empty()) << "not idle long enough";
  // The sweep is run by hand at a chosen time, so the test does not wait 15 minutes.
  store_->CloseIdleCursorsAt(Later());
  EXPECT_THAT(Closed(), ElementsAre(open.handle));
  EXPECT_EQ(ErrorOf([&] { store_->Fetch(open.handle, 100); }),
            "unknown cursor handle: " + open.handle);
  // The cursor is now gone with its transaction, and the key can be inserted again.
  EXPECT_EQ(ErrorOf([&] { store_->Query("INSERT INTO keyed VALUES (1)", 0); }), "no error");
}

TEST_F(IdleCursorTest, IdleTimeCountsFromTheEndOfTheLastFetchNotFromTheOpen) {
  const CursorOpenResult open = store_->OpenCursor("SELECT 1 AS v");
  const auto opened = std::chrono::steady_clock::now();
  // Puts 200 ms between open and fetch, so that the two possible starting points of the idle time
  // give different results.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The whole result in one page: no read-ahead stays behind to keep the cursor in use.
  EXPECT_TRUE(store_->Fetch(open.handle, 0).done);
  const auto fetched = std::chrono::steady_clock::now();

  // Idle time counted from the open would be over here, 100 ms past the setting, but counted from
  // the fetch it is not.
  store_->CloseIdleCursorsAt(opened + kIdle + std::chrono::milliseconds(100));
  EXPECT_TRUE(Closed().empty()) << "closed by the time since its open, though fetched since";
  store_->CloseIdleCursorsAt(fetched + kIdle);
  EXPECT_THAT(Closed(), ElementsAre(open.handle));
}

TEST_F(IdleCursorTest, ACursorWhosePageIsStillBeingReadIsNotClosed) {
  // The first rows come at once; the next page waits for a count that takes hours, and its
  // read-ahead with it.
  const CursorOpenResult open =
      store_->OpenCursor("SELECT 1 AS v UNION ALL SELECT count(*) FROM range(10000000000000) t(i)");
  // The first row comes at once, and the read-ahead for the next page stays blocked on the long
  // count.
  EXPECT_EQ(store_->Fetch(open.handle, 1).fetched, 1);
  // Even a minute past the setting, a cursor with a page still being read is not closed.
  store_->CloseIdleCursorsAt(Later());
  EXPECT_TRUE(Closed().empty());
  // The explicit close ends the long query before the store is destroyed.
  store_->CloseCursor(open.handle);
}

TEST_F(CursorTest, TheStoresOwnThreadClosesIdleCursors) {
  std::mutex mutex;
  std::condition_variable closed;
  std::vector<std::string> handles;
  const CursorOpenResult open = store_->OpenCursor("SELECT 1");
  // A 1 ms setting with the store's own sweep thread and no manual CloseIdleCursorsAt, so the
  // close comes from that thread.
  store_->CloseIdleCursors(std::chrono::milliseconds(1),
                           [&](const std::string& handle, std::chrono::milliseconds) {
                             std::lock_guard<std::mutex> lock(mutex);
                             handles.push_back(handle);
                             closed.notify_all();
                           });
  std::unique_lock<std::mutex> lock(mutex);
  // A generous guard against a hang only; the sweep looks every millisecond.
  EXPECT_TRUE(closed.wait_for(lock, std::chrono::seconds(60), [&] { return !handles.empty(); }));
  EXPECT_THAT(handles, ElementsAre(open.handle));
}

// The sweep looks every half of the setting, but at least every 10 s, so that a long setting
// does not leave an idle cursor open for half as long again (29 s: closed 43 s after an open just
// after a look). The test lasts about 30 s.
TEST_F(CursorTest, AnIdleCursorIsClosedWithinTheSettingAndTenSecondsMoreHoweverLongTheSetting) {
  constexpr auto kIdle = std::chrono::seconds(29);
  std::mutex mutex;
  std::condition_variable closed;
  std::vector<std::string> handles;
  store_->CloseIdleCursors(kIdle, [&](const std::string& handle, std::chrono::milliseconds) {
    std::lock_guard<std::mutex> lock(mutex);
    handles.push_back(handle);
    closed.notify_all();
  });
  // Gives the sweep thread time to start before the cursor is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto opened = std::chrono::steady_clock::now();
  const CursorOpenResult open = store_->OpenCursor("SELECT 1");
  std::unique_lock<std::mutex> lock(mutex);
  // The deadline is the setting plus the ten seconds that the comment above allows.
  const bool in_time = closed.wait_until(lock, opened + kIdle + std::chrono::seconds(10),
                                         [&] { return !handles.empty(); });
  const auto waited = std::chrono::steady_clock::now() - opened;
  lock.unlock();
  store_->CloseIdleCursors(std::chrono::milliseconds(0), nullptr);  // the sweep ends here
  EXPECT_TRUE(in_time) << "not closed within the setting and ten seconds more";
  EXPECT_THAT(handles, ElementsAre(open.handle));
  // The lower bound checks that the sweep did not close the cursor before it had been idle for the
  // full setting.
  EXPECT_GE(waited, kIdle) << "closed before it was idle";
}

TEST_F(CursorTest, CursorsAreReadConcurrentlyFromSeveralThreads) {
  std::vector<std::string> handles;
  for (int i = 0; i < 4; ++i) {
    // Four independent cursors over the same ordered query, each later read by its own thread.
    handles.push_back(store_->OpenCursor("SELECT i FROM range(20000) t(i) ORDER BY i").handle);
  }
  std::vector<int64_t> counts(handles.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < handles.size(); ++t) {
    threads.emplace_back([&, t] {
      for (bool done = false; !done;) {
        const CursorPage page = store_->Fetch(handles[t], 3000);
        // Each thread writes only its own slot of counts, so the threads share nothing but the
        // store.
        counts[t] += page.fetched;
        done = page.done;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int64_t count : counts) EXPECT_EQ(count, 20000);
}

}  // namespace
}  // namespace kavo_nox
