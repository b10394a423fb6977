/*
 * Exercises the cursor modules end to end: Z_DUCKDB_OPEN runs a query and answers a handle and the
 * column list, Z_DUCKDB_FETCH pages through it until EV_DONE is "X", and Z_DUCKDB_CLOSE or the
 * idle sweep removes the handle, after which fetching it answers an unknown-handle error. Each
 * HandlerTest case gets a fresh in-memory store. The last two tests check how the idle time and
 * the page size are parsed from text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "bridge/handlers.h"
#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using testing_support::Call;
using testing_support::HandlerTest;
using testing_support::StringValue;

TEST_F(HandlerTest, CursorIsReadPageByPageToTheEnd) {
  Sql("CREATE TABLE t AS SELECT range AS id, 'row ' || range AS label FROM range(5000)");
  const auto opened = CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT * FROM t ORDER BY id"}});
  // An open that succeeds answers an empty EV_ERROR, which is how the caller tells success from
  // failure.
  ASSERT_EQ(opened["EV_ERROR"], "");
  const std::string handle = opened["EV_HANDLE"];
  ASSERT_FALSE(handle.empty());
  EXPECT_EQ(opened["EV_COLUMNS"],
            "[{\"name\":\"ID\",\"type\":\"BIGINT\"},{\"name\":\"LABEL\",\"type\":\"VARCHAR\"}]");

  int64_t total = 0;
  int pages = 0;
  // The ASSERT_LT below bounds this loop, so a cursor that never reports done fails the test
  // instead of hanging it.
  for (;;) {
    const auto page = Call("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}, {"IV_PAGE_ROWS", "100"}});
    ASSERT_EQ(StringValue(page["EV_ERROR"]), "");
    const int64_t fetched = std::stoll(StringValue(page["EV_FETCHED"]));
    // The binary page is empty exactly when the page holds no rows.
    EXPECT_EQ(page["EV_XDATA"].empty(), fetched == 0);
    total += fetched;
    ++pages;
    if (StringValue(page["EV_DONE"]) == "X") break;
    ASSERT_LT(pages, 10);
  }
  // 100 rows are asked for per page, but the page is rounded up to whole chunks: at 100 rows a
  // page, 5000 rows would need 50 pages and trip the bound of 10.
  EXPECT_EQ(total, 5000);  // pages are whole data chunks of rows
  EXPECT_GE(pages, 3);

  EXPECT_EQ(CallStrings("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}})["EV_ERROR"], "");
  const auto after = CallStrings("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}});
  // After the close the same handle is unknown, yet every export is still present as an empty
  // string rather than "<missing>".
  EXPECT_EQ(after["EV_ERROR"], "unknown cursor handle: " + handle);
  EXPECT_EQ(after["EV_XDATA"], "");
  EXPECT_EQ(after["EV_FETCHED"], "");
}

TEST_F(HandlerTest, FetchAndCloseLogOnlyTheirSuccessLines) {
  const std::string handle =
      CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT 1 AS a WHERE false"}})["EV_HANDLE"];
  // Debug is needed because the fetch and close success lines are written at debug; the level is
  // set back to info and the variable unset afterwards, so later tests log as usual.
  setenv("KAVO_NOX_LOG_LEVEL", "debug", 1);
  Logger::Instance().ConfigureFromEnv();
  testing::internal::CaptureStderr();
  const auto page = CallStrings("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}});
  CallStrings("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}});
  const std::string log = testing::internal::GetCapturedStderr();
  setenv("KAVO_NOX_LOG_LEVEL", "info", 1);
  Logger::Instance().ConfigureFromEnv();
  unsetenv("KAVO_NOX_LOG_LEVEL");
  // A query with no rows ends on its first fetch: zero rows, zero bytes and done at once.
  EXPECT_EQ(page["EV_XDATA"], "");
  EXPECT_EQ(page["EV_FETCHED"], "0");
  EXPECT_EQ(page["EV_DONE"], "X");
  EXPECT_THAT(log, ::testing::HasSubstr("DEBUG [rfc] Z_DUCKDB_FETCH ok handle=\"" + handle +
                                        "\" fetched=0 bytes=0 done=true\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("DEBUG [rfc] Z_DUCKDB_CLOSE ok handle=\"" + handle + "\"\n"));
  // Neither module writes an info-level request line, so the capture holds only the two debug
  // lines.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("INFO ")));  // no request lines
}

TEST_F(HandlerTest, ClosingAnUnknownHandleSucceeds) {
  // Closing is idempotent: a handle that never existed still answers an empty EV_ERROR.
  EXPECT_EQ(CallStrings("Z_DUCKDB_CLOSE", {{"IV_HANDLE", "no-such-cursor"}})["EV_ERROR"], "");
}

TEST_F(HandlerTest, OpeningFailingSqlAnswersOnlyTheError) {
  const auto answer = CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT * FROM nowhere"}});
  // The error text names the missing table, and neither a handle nor columns come back with it.
  EXPECT_THAT(answer["EV_ERROR"], ::testing::HasSubstr("nowhere"));
  EXPECT_EQ(answer["EV_HANDLE"], "");
  EXPECT_EQ(answer["EV_COLUMNS"], "");
}

TEST_F(HandlerTest, AnIdleCursorIsClosedWithOneLogLineAndItsHandleIsUnknownAfterwards) {
  const std::string handle =
      CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT 1 AS a"}})["EV_HANDLE"];
  testing::internal::CaptureStderr();
  // 899 seconds ahead is still under the default idle limit of 900 seconds, so this sweep must
  // leave the cursor open; the sweep 901 seconds ahead is past it.
  global_store->CloseIdleCursorsAt(std::chrono::steady_clock::now() + std::chrono::seconds(899));
  global_store->CloseIdleCursorsAt(std::chrono::steady_clock::now() + std::chrono::seconds(901));
  const std::string log = testing::internal::GetCapturedStderr();
  // The whole capture must match, so the 899-second sweep may not log anything of its own.
  EXPECT_THAT(log, ::testing::MatchesRegex(".* WARN  \\[rfc\\] idle cursor closed handle=\"" +
                                           handle + "\" idle_s=90[01]\n"));
  EXPECT_EQ(CallStrings("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}})["EV_ERROR"],
            "unknown cursor handle: " + handle);
}

TEST_F(HandlerTest, ACursorIdleTimeOfZeroKeepsCursorsOpen) {
  // The idle time is read when the handlers are installed, so the store is torn down and installed
  // again while the variable is set; it is unset at once so later tests get the default.
  ShutdownStore();
  setenv("KAVO_NOX_CURSOR_IDLE_SECONDS", "0", 1);
  InstallHandlers("", "");
  unsetenv("KAVO_NOX_CURSOR_IDLE_SECONDS");
  const std::string handle =
      CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT 1 AS a"}})["EV_HANDLE"];
  // Even a year of idleness leaves the cursor alone when the idle time is zero; the fetch still
  // gets its one row.
  global_store->CloseIdleCursorsAt(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
  EXPECT_EQ(CallStrings("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}})["EV_FETCHED"], "1");
}

TEST(CursorIdleSeconds, ParsesTheLeadingNumberAndFallsBackTo900) {
  const struct {
    const char* value;
    int64_t seconds;
  } cases[] = {{nullptr, 900}, {"", 900}, {"abc", 900}, {"60s", 60}, {"0", 0}, {"-1", -1}};
  for (const auto& c : cases) {
    // The unset case has no text to trace, so it is labelled by hand.
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("KAVO_NOX_CURSOR_IDLE_SECONDS");
    } else {
      setenv("KAVO_NOX_CURSOR_IDLE_SECONDS", c.value, 1);
    }
    EXPECT_EQ(CursorIdleSeconds(), c.seconds);
  }
  unsetenv("KAVO_NOX_CURSOR_IDLE_SECONDS");
}

TEST(PageRows, EmptyUnparsableOrBelowOneGivesTheDefault) {
  const struct {
    const char* text;
    int64_t rows;
  } cases[] = {{"", 8192}, {"0", 8192}, {"-5", 8192}, {"abc", 8192}, {"12ab", 12}, {"100", 100}};
  for (const auto& c : cases) EXPECT_EQ(PageRowsFromText(c.text), c.rows) << c.text;
}

}  // namespace
}  // namespace kavo_nox
