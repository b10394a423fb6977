/*
 * Pins down the JSON the telemetry client writes. It covers the tagged TelemetryValue, the
 * key-ordered property map, cutting long strings at UTF-8 boundaries, string quoting, the layout
 * of properties, single events and batch bodies, and UTC timestamp text. Expected outputs are
 * exact strings, so any change in spacing or number format fails here.
 */
#include "telemetry/telemetry_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "telemetry/telemetry_value.h"

namespace kavo_nox {
namespace {

TEST(TelemetryValue, EachMakerSetsOnlyTheMemberOfItsKind) {
  struct Case {
    TelemetryValue value;
    TelemetryValueKind kind;
    std::string text;
    std::int64_t int_value;
    std::uint64_t uint_value;
    double double_value;
    bool bool_value;
  };
  // Every other member stays at its empty or zero value, so a reader must check kind to know which
  // member holds the value.
  const Case cases[] = {
      {TelemetryValue::FromString("x"), TelemetryValueKind::String, "x", 0, 0, 0.0, false},
      {TelemetryValue::FromInt(-7), TelemetryValueKind::Int, "", -7, 0, 0.0, false},
      {TelemetryValue::FromUInt(7), TelemetryValueKind::UInt, "", 0, 7, 0.0, false},
      {TelemetryValue::FromDouble(2.5), TelemetryValueKind::Double, "", 0, 0, 2.5, false},
      {TelemetryValue::FromBool(true), TelemetryValueKind::Bool, "", 0, 0, 0.0, true},
      {TelemetryValue::FromRawJson("[1]"), TelemetryValueKind::RawJson, "[1]", 0, 0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(c.value.kind, c.kind);
    EXPECT_EQ(c.value.text, c.text);
    EXPECT_EQ(c.value.int_value, c.int_value);
    EXPECT_EQ(c.value.uint_value, c.uint_value);
    EXPECT_EQ(c.value.double_value, c.double_value);
    EXPECT_EQ(c.value.bool_value, c.bool_value);
  }
}

TEST(TelemetryProperties, ListKeysInByteOrderWhateverTheOrderOfTheEntries) {
  TelemetryProperties properties{{"b", TelemetryValue::FromInt(2)},
                                 {"a", TelemetryValue::FromString("x")},
                                 {"B", TelemetryValue::FromBool(true)}};
  std::vector<std::string> keys;
  for (const auto& entry : properties) keys.push_back(entry.first);
  // Keys sort by byte value, so upper-case "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(TelemetryProperties, InsertionKeepsAPresentValueWhileAssignmentReplacesIt) {
  TelemetryProperties properties{{"k", TelemetryValue::FromString("old")}};
  // try_emplace leaves an existing entry alone; insert_or_assign overwrites it.
  properties.try_emplace("k", TelemetryValue::FromString("inserted"));
  EXPECT_EQ(properties.at("k").text, "old");
  properties.insert_or_assign("k", TelemetryValue::FromString("assigned"));
  EXPECT_EQ(properties.at("k").text, "assigned");
}

TEST(CutToUtf8Boundary, CutsLongTextsWithoutSplittingACharacter) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The cut keeps at most max bytes, then backs off to the start of any character it would split.
  // 511 'a' plus a two-byte character is 513 bytes; a cut at 512 would split that character, so
  // only the 511 'a' remain. With 510 'a', the same character ends exactly at byte 512 and is
  // kept. A three-byte character after 510 'a' would be split at 512, so it is dropped whole; with
  // max 2, none of it remains.
  const Case cases[] = {
      {std::string(600, 'a'), 512, std::string(512, 'a')},
      {std::string(512, 'a'), 512, std::string(512, 'a')},
      {std::string(511, 'a') + e_acute, 512, std::string(511, 'a')},
      {std::string(510, 'a') + e_acute + "b", 512, std::string(510, 'a') + e_acute},
      {std::string(510, 'a') + euro, 512, std::string(510, 'a')},
      {euro, 2, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    CutToUtf8Boundary(text, c.max);
    EXPECT_EQ(text, c.expected) << "input of " << c.text.size() << " bytes";
  }
}

TEST(CutLongStringValues, CutsStringsOnlyNeverRawJson) {
  TelemetryProperties properties{{"s", TelemetryValue::FromString(std::string(600, 's'))},
                                 {"j", TelemetryValue::FromRawJson(std::string(600, '1'))}};
  CutLongStringValues(properties);
  // Only String values are cut; the RawJson value keeps all 600 bytes.
  EXPECT_EQ(properties.at("s").text.size(), kMaxStringPropertyBytes);
  EXPECT_EQ(properties.at("j").text.size(), 600u);
}

TEST(TelemetryJsonQuote, EscapesQuotesBackslashesAndControlBytesOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/slash", R"("plain text/slash")"},
      {"tab\tquote\"backslash\\one\x01", R"("tab\tquote\"backslash\\one\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad \xff\xfe bytes", "\"bad \xff\xfe bytes\""},
  };
  for (const Case& c : cases) EXPECT_EQ(TelemetryJsonQuote(c.input), c.expected);
}

TEST(PropertiesToJson, WritesAnEmptyMapAsBracesOnly) { EXPECT_EQ(PropertiesToJson({}), "{}"); }

TEST(PropertiesToJson, ListsEntriesInKeyOrderWithASpaceAfterEachColon) {
  TelemetryProperties properties{{"b", TelemetryValue::FromInt(2)},
                                 {"a", TelemetryValue::FromString("x")}};
  // Members are separated by a bare comma, while each colon is followed by a space.
  EXPECT_EQ(PropertiesToJson(properties), R"({"a": "x","b": 2})");
}

TEST(PropertiesToJson, WritesEachKindInItsJsonForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TelemetryValue value;
    std::string expected;
  };
  // Doubles come out with up to 17 significant digits and no trailing zeros, so 0.1 shows its
  // binary rounding and 3.0 becomes "3"; large values use exponent form. NaN and both infinities,
  // which JSON cannot express, are written as 0. The int64 minimum and the uint64 maximum come out
  // exactly. RawJson text is inserted without quotes.
  const Case cases[] = {
      {TelemetryValue::FromString("a\"b"), R"("a\"b")"},
      {TelemetryValue::FromInt(-1), "-1"},
      {TelemetryValue::FromInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {TelemetryValue::FromUInt(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {TelemetryValue::FromDouble(0.5), "0.5"},
      {TelemetryValue::FromDouble(3.0), "3"},
      {TelemetryValue::FromDouble(0.1), "0.10000000000000001"},
      {TelemetryValue::FromDouble(1e21), "1e+21"},
      {TelemetryValue::FromDouble(nan), "0"},
      {TelemetryValue::FromDouble(inf), "0"},
      {TelemetryValue::FromDouble(-inf), "0"},
      {TelemetryValue::FromBool(true), "true"},
      {TelemetryValue::FromBool(false), "false"},
      {TelemetryValue::FromRawJson(R"([{"type":"X"}])"), R"([{"type":"X"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PropertiesToJson(TelemetryProperties{{"k", c.value}}), "{\"k\": " + c.expected + "}");
  }
}

TEST(TelemetryEventToJson, WritesTheFourMembersInOrderWithoutSpaces) {
  TelemetryEvent event{
      "server_started", "abc", {{"n", TelemetryValue::FromInt(1)}}, "2026-05-04T10:20:30Z"};
  // The event's own members have no spaces, but the nested properties object keeps the ": " layout
  // of PropertiesToJson.
  EXPECT_EQ(TelemetryEventToJson(event),
            R"({"event":"server_started","distinct_id":"abc","properties":{"n": 1},)"
            R"("timestamp":"2026-05-04T10:20:30Z"})");
}

TEST(TelemetryEventToJson, GivesAnEventWithoutTimestampTheSendTime) {
  // An empty timestamp is replaced at write time by the current UTC time, in the same form.
  TelemetryEvent event{"e", "id", {}, ""};
  const std::string json = TelemetryEventToJson(event);
  EXPECT_TRUE(
      std::regex_search(json, std::regex(R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}$)")))
      << json;
}

TEST(BuildBatchBody, WrapsTheEventsOfTheRangeWithTheApiKey) {
  std::vector<TelemetryEvent> events{
      {"one", "d", {}, "t1"}, {"two", "d", {}, "t2"}, {"three", "d", {}, "t3"}};
  // The range is half-open: begin 1 and end 3 take the events at indices 1 and 2, and equal bounds
  // give an empty batch. The api key is quoted and escaped like any other string.
  EXPECT_EQ(BuildBatchBody("phc_key", events, 1, 3),
            R"({"api_key":"phc_key","batch":[)"
            R"({"event":"two","distinct_id":"d","properties":{},"timestamp":"t2"},)"
            R"({"event":"three","distinct_id":"d","properties":{},"timestamp":"t3"}]})");
  EXPECT_EQ(BuildBatchBody("k\"", events, 0, 0), R"({"api_key":"k\"","batch":[]})");
}

TEST(FormatUtcTimestamp, WritesUtcTimeToTheSecond) {
  EXPECT_EQ(FormatUtcTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtcTimestamp(1777890030), "2026-05-04T10:20:30Z");
  // The width is fixed: a four-digit year, two digits for each other field, two dashes, two
  // colons, "T" and "Z", which makes 20 characters.
  EXPECT_EQ(CurrentUtcTimestamp().size(), 20u);
}

}  // namespace
}  // namespace kavo_nox
