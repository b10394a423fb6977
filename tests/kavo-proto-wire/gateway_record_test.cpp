/*
 * Checks the fixed-layout gateway records. The outgoing control and data record headers are
 * compared byte for byte with hex images, and the registration header and block are checked for
 * how names are cut and padded. The readers for incoming headers, the registration answer
 * classifier, the hex dump, the port lookup and the UTF-8 cutter are each driven with small
 * inputs. Record images come from a local Hex that skips blanks only.
 */
#include "kavo-proto-wire/gateway_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo_proto {
namespace {

using namespace std::string_literals;

// A record image from its hex text; blanks in the text are ignored.
std::string Hex(std::string_view text) {
  // Collects hex digits two at a time. Only blanks are skipped, so any other character would be
  // passed to std::stoi as part of a pair, and a lone final digit is dropped.
  std::string out;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Eight ASCII digits. Their codes 31 to 38 appear at bytes 40 to 47 of each record built for this
// conversation.
const ConversationId kConversation = {'1', '2', '3', '4', '5', '6', '7', '8'};

// Only the close and end-of-conversation records carry kConversation; ready and deregistration put
// a fixed identifier in those eight bytes. The size is asserted first, so a length mismatch is
// reported apart from a content mismatch.
TEST(GatewayRecordTest, BuildsTheOutgoingControlRecordsByteForByte) {
  struct Case {
    const char* name;
    std::string record;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"ready", BuildControlRecord(kFunctionReady),
       Hex("06D10700FFFF 000000000000000000000000000000000000000000000000 01 000000000000000000"
           "4830303030303031 00000050 00000000 0000000000000000000000000000000000000000"
           "FFFFFFFF")},
      {"deregistration", BuildControlRecord(kFunctionDeregister),
       Hex("06D00700FFFF 000000000000000000000000000000000000000000000000 01 000000000000000000"
           "4830303030303031 00000050 00000000 0000000000000000000000000000000000000000"
           "FFFFFFFF")},
      {"close", BuildCloseRecord(kConversation),
       Hex("06D20700FFFF 000000000000000000000000000000000000000000000000 01 000000000000000000"
           "3132333435363738 00000050 00000000 0000000000000000000000000000000000000000"
           "FFFF0004")},
      {"end of conversation", BuildEndOfConversationRecord(kConversation),
       Hex("060B0700FFFF 000000000000000000000000000000000000000000000000 00 000000000000000000"
           "3132333435363738 00000000 00000000 0000000000000000000000000000000000000000"
           "FFFF0009")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.record.size(), kRecordHeaderSize);
    EXPECT_EQ(c.record, c.image);
  }
}

TEST(GatewayRecordTest, WritesDataRecordHeadersWithTheLengthAtBytes48To51) {
  // Every byte starts as 0x55, so the full-image comparison shows WriteDataRecordHeader sets all
  // kRecordHeaderSize bytes and not only some fields. The length 28001 is written big-endian at 48
  // to 51 as 00 00 6D 61.
  std::string header(kRecordHeaderSize, '\x55');
  WriteDataRecordHeader(header.data(), DataRecordKind::kReply, kConversation, 28001);
  EXPECT_EQ(
      header,
      Hex("06080700FFFF 000000000000000000000000000000000000000000000000 00 000000000000000000"
          "3132333435363738 00006D61 00000000 0000000000000000000000000000000000000000"
          "FFFF0009"));
  // Writing a failure header over the same buffer puts zeros in the length and changes the closing
  // four bytes, so those places keep nothing of the earlier reply header.
  WriteDataRecordHeader(header.data(), DataRecordKind::kFailure, kConversation, 0);
  EXPECT_EQ(header.substr(48, 4), "\0\0\0\0"s);
  EXPECT_EQ(header.substr(76), Hex("FFFF0005"));
}

TEST(GatewayRecordTest, BuildsTheRegistrationHeaderRecord) {
  const std::string record = BuildRegistrationHeader("KAVO_NOX", "host", {{127, 0, 0, 1}});
  EXPECT_EQ(record, Hex("020B 7F000001 00000000") + "KAVO_NOX\0 "s + "1100" + Hex("0000000000 06") +
                        "host    " + "KAVO_NOX" + "        " + Hex("06CBFFFF 000000000000"));
}

// The ten-byte field holds at most nine bytes plus NUL, the eight-byte field at most eight, and no
// cut splits a character. Ten bytes ending in a two-byte character would be cut mid-character at
// nine, so eight are kept there. Nine bytes ending in one fit the ten-byte field but lose the
// character in the eight-byte field.
TEST(GatewayRecordTest, CutsNamesInTheRegistrationHeaderAtCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string program_id;
    std::string bytes_10_to_19;
    std::string bytes_38_to_45;
  };
  const std::vector<Case> cases = {
      {"nine bytes", "ABCDEFGHI", "ABCDEFGHI\0"s, "ABCDEFGH"},
      {"ten bytes", "ABCDEFGHIJ", "ABCDEFGHI\0"s, "ABCDEFGH"},
      {"a two-byte character across byte 9", "ABCDEFGH\xC3\x84", "ABCDEFGH\0 "s, "ABCDEFGH"},
      {"a two-byte character across byte 8", "ABCDEFG\xC3\x84", "ABCDEFG\xC3\x84\0"s, "ABCDEFG "},
      {"empty", "", "\0         "s, "        "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = BuildRegistrationHeader(c.program_id, "h", {});
    ASSERT_EQ(record.size(), kRegistrationHeaderSize);
    EXPECT_EQ(record.substr(10, 10), c.bytes_10_to_19);
    EXPECT_EQ(record.substr(38, 8), c.bytes_38_to_45);
  }
}

TEST(GatewayRecordTest, WritesZerosForTheAddressOfAnIpv6Socket) {
  // Without an address, the four address bytes are zero.
  EXPECT_EQ(BuildRegistrationHeader("P", "h", std::nullopt).substr(2, 4), "\0\0\0\0"s);
}

TEST(GatewayRecordTest, BuildsTheRegistrationBlock) {
  // A 128-byte host fills the first 128-byte slot as 127 bytes plus NUL. The program id is
  // NUL-terminated and blank-filled in the next slot, and the last 256 bytes are all blanks.
  const std::string block = BuildRegistrationBlock("KAVO_NOX", std::string(128, 'h'));
  ASSERT_EQ(block.size(), kRegistrationBlockSize);
  EXPECT_EQ(block.substr(0, 128), std::string(127, 'h') + '\0');
  EXPECT_EQ(block.substr(128, 128), "KAVO_NOX\0"s + std::string(119, ' '));
  EXPECT_EQ(block.substr(256), std::string(256, ' '));
}

// Incoming headers are read at fixed offsets: the function code at byte 1, the conversation at 40
// to 47, and a big-endian data length at 56 to 59, so 00 01 00 02 reads as 65536 + 2 = 65538. A
// nonzero byte 63 marks the last data record, and a record too short to reach byte 63 also counts
// as last. A record without byte 1 gives function 0.
TEST(GatewayRecordTest, ReadsTheIncomingRecordPositions) {
  std::string record(kRecordHeaderSize, '\0');
  record[1] = '\x03';
  record.replace(40, 8, "ABCDEFGH");
  record.replace(56, 4, "\x00\x01\x00\x02"s);
  EXPECT_EQ(RecordFunction(record), 0x03);
  EXPECT_EQ(RecordConversationId(record), (ConversationId{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
  EXPECT_EQ(IncomingDataLength(record), 65538u);
  EXPECT_FALSE(IsLastDataRecord(record));
  record[63] = '\x01';
  EXPECT_TRUE(IsLastDataRecord(record));
  EXPECT_TRUE(IsLastDataRecord(record.substr(0, 63)));
  EXPECT_EQ(RecordFunction("\x03"), 0x00);
}

// An empty or all-zero payload is kAllZero, other bytes without the full *ERR* marker are kOther,
// and the marker anywhere in the payload, even after other bytes, makes a refusal. The refusal
// text is trimmed of white space, and invalid bytes in it are replaced by U+FFFD. A four-character
// partial marker is not enough.
TEST(GatewayRecordTest, ClassifiesTheRegistrationAnswer) {
  using Kind = RegistrationAnswer::Kind;
  struct Case {
    const char* name;
    std::string payload;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", "", Kind::kAllZero, ""},
      {"all zero", std::string(80, '\0'), Kind::kAllZero, ""},
      {"a non-zero byte", "\0\0\x01"s, Kind::kOther, ""},
      {"the first field of two bytes after the marker", "xx*ERR*\0A\0denied\0"s, Kind::kRefused,
       "denied"},
      {"no field of two bytes", "*ERR*A", Kind::kRefused, ""},
      {"a reason trimmed of white space", "*ERR*\0 \t program unknown \n\0"s, Kind::kRefused,
       "program unknown"},
      {"a reason running to the end", "*ERR*reason", Kind::kRefused, "reason"},
      {"invalid UTF-8 replaced", "*ERR*ab\xFF"s, Kind::kRefused, "ab\xEF\xBF\xBD"},
      {"a marker cut short", "*ERR", Kind::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationAnswer answer = ParseGatewayRefusal(c.payload);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.refusal_text, c.text);
    // The raw payload is kept only for kOther and is empty for the other two kinds.
    EXPECT_EQ(answer.payload, c.kind == Kind::kOther ? c.payload : "");
  }
}

TEST(GatewayRecordTest, KeepsOnlyTheStartOfALongRefusalReason) {
  const std::string reason = "denied " + std::string(4 << 20, 'r');
  struct Case {
    const char* name;
    std::string payload;
    std::string text;
  };
  // The text is cut to kMaxGatewayTextBytes. Leading white space is skipped even when it runs to
  // three times that limit. A cut that would fall inside a two-byte character backs off to
  // kMaxGatewayTextBytes - 1 bytes.
  const std::vector<Case> cases = {
      {"a long reason", "*ERR*" + reason, reason.substr(0, kMaxGatewayTextBytes)},
      {"a long reason after more white space than is kept",
       "*ERR*" + std::string(3 * kMaxGatewayTextBytes, ' ') + reason,
       reason.substr(0, kMaxGatewayTextBytes)},
      {"a cut that would split a character",
       "*ERR*" + std::string(kMaxGatewayTextBytes - 1, 'a') + "\xC3\x84" + reason,
       std::string(kMaxGatewayTextBytes - 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationAnswer answer = ParseGatewayRefusal(c.payload);
    EXPECT_EQ(answer.kind, RegistrationAnswer::Kind::kRefused);
    EXPECT_EQ(answer.refusal_text, c.text);
  }
}

TEST(GatewayRecordTest, DumpsBytesAsHexRowsAroundTheFocus) {
  // An empty input gives a fixed notice instead of rows. Each row is an eight-digit hex offset and
  // two blanks, then each byte as a marker character plus two hex digits, with '>' on the focus
  // byte and a blank on the others. A short row is padded to sixteen slots with an extra blank
  // after the eighth, followed by the bytes as text between bars.
  EXPECT_EQ(HexDump("", 0, 0), "(empty payload)");
  EXPECT_EQ(HexDump("ABC", 0, 3), "00000000  >41 42 43" + std::string(5 * 3, ' ') + " " +
                                      std::string(8 * 3, ' ') + "  |ABC|");
  std::string bytes(100, '\x01');
  bytes[16] = 'Q';
  const std::string dump = HexDump(bytes, 0, 64);
  // Offsets 0 through 64 span five rows; the row at 64 is shown whole.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 4);
  // Byte 16 is 'Q', 0x51, shown unmarked at the start of the second row.
  EXPECT_NE(dump.find("\n00000010   51 01"), std::string::npos);
  EXPECT_NE(dump.find("\n00000040   01"), std::string::npos);
  // With focus 40 and span 8, the dump starts at row 0x20, which holds offset 40, and still marks
  // the focus byte with '>'.
  EXPECT_EQ(HexDump(bytes, 40, 8).substr(0, 12), "00000020   0");
  EXPECT_NE(HexDump(bytes, 40, 8).find(">01"), std::string::npos);
}

TEST(GatewayRecordTest, DerivesTheGatewayPortFromTheService) {
  // A service of the form sapgwNN gives 3300 + NN, a plain decimal gives that number, and a
  // leading '+' is accepted in either. Anything else falls back to 3300, including an upper-case
  // prefix, a leading blank, an empty text, a prefix alone or a number above 65535.
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {"sapgw00", 3300}, {"sapgw01", 3301},
      {"3299", 3299},    {"+3301", 3301},
      {"SAPGW01", 3300}, {"sapgw", 3300},
      {"sapgwxx", 3300}, {"gw01", 3300},
      {"70000", 3300},   {"", 3300},
      {" 3301", 3300},   {"sapgw+2", 3302},
      {"65535", 65535},  {"sapgw65535", static_cast<uint16_t>(3300 + 65535)},
  };
  for (const auto& [service, port] : cases) {
    EXPECT_EQ(GatewayPort(service), port) << service;
  }
}

TEST(GatewayRecordTest, CutsUtf8TextsWithoutSplittingACharacter) {
  // CutUtf8 keeps at most the given number of bytes and backs off to the start of a character it
  // would split. The euro sign is three bytes, so a limit of 4 keeps only "ab" while 5 keeps it
  // whole.
  EXPECT_EQ(CutUtf8("abc", 3), "abc");
  EXPECT_EQ(CutUtf8("abcd", 3), "abc");
  EXPECT_EQ(CutUtf8("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(CutUtf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

}  // namespace
}  // namespace kavo_proto
