#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  ASSERT_EQ(opened["EV_ERROR"], "");
  const std::string handle = opened["EV_HANDLE"];
  ASSERT_FALSE(handle.empty());
  EXPECT_EQ(opened["EV_COLUMNS"],
            "[{\"name\":\"ID\",\"type\":\"BIGINT\"},{\"name\":\"LABEL\",\"type\":\"VARCHAR\"}]");

  int64_t total = 0;
  int pages = 0;
  for (;;) {
    const auto page = Call("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}, {"IV_PAGE_ROWS", "100"}});
    ASSERT_EQ(StringValue(page["EV_ERROR"]), "");
    const int64_t fetched = std::stoll(StringValue(page["EV_FETCHED"]));
    EXPECT_EQ(page["EV_XDATA"].empty(), fetched == 0);
    total += fetched;
    ++pages;
    if (StringValue(page["EV_DONE"]) == "X") break;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(total, 5000);  // pages are whole data chunks of rows
  EXPECT_GE(pages, 3);

  EXPECT_EQ(CallStrings("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}})["EV_ERROR"], "");
  const auto after = CallStrings("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}});
  EXPECT_EQ(after["EV_ERROR"], "unknown cursor handle: " + handle);
  EXPECT_EQ(after["EV_XDATA"], "");
  EXPECT_EQ(after["EV_FETCHED"], "");
}

TEST_F(HandlerTest, FetchAndCloseLogOnlyTheirSuccessLines) {
  const std::string handle =
      CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT 1 AS a WHERE false"}})["EV_HANDLE"];
  setenv("KAVO_NOX_LOG_LEVEL", "debug", 1);
  Logger::Instance().ConfigureFromEnv();
  testing::internal::CaptureStderr();
  const auto page = CallStrings("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}});
  CallStrings("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}});
  const std::string log = testing::internal::GetCapturedStderr();
  setenv("KAVO_NOX_LOG_LEVEL", "info", 1);
  Logger::Instance().ConfigureFromEnv();
  unsetenv("KAVO_NOX_LOG_LEVEL");
  EXPECT_EQ(page["EV_XDATA"], "");
  EXPECT_EQ(page["EV_FETCHED"], "0");
  EXPECT_EQ(page["EV_DONE"], "X");
  EXPECT_THAT(log, ::testing::HasSubstr("DEBUG [rfc] Z_DUCKDB_FETCH ok handle=\"" + handle +
                                        "\" fetched=0 bytes=0 done=true\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("DEBUG [rfc] Z_DUCKDB_CLOSE ok handle=\"" + handle + "\"\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("INFO ")));  // no request lines
}

TEST_F(HandlerTest, ClosingAnUnknownHandleSucceeds) {
  EXPECT_EQ(CallStrings("Z_DUCKDB_CLOSE", {{"IV_HANDLE", "no-such-cursor"}})["EV_ERROR"], "");
}

TEST_F(HandlerTest, OpeningFailingSqlAnswersOnlyTheError) {
  const auto answer = CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT * FROM nowhere"}});
  EXPECT_THAT(answer["EV_ERROR"], ::testing::HasSubstr("nowhere"));
  EXPECT_EQ(answer["EV_HANDLE"], "");
  EXPECT_EQ(answer["EV_COLUMNS"], "");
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
