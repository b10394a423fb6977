// Texts that come from the gateway on their way into an error text: made printable, and never
// decoded further than an error text can show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto/registration.h"

namespace kavo_proto {
namespace {

using namespace std::string_literals;

// The UTF-8 form of a code point below U+0800.
std::string Utf8(char32_t cp) {
  // Code points below 0x80 are one byte with the same value.
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  // Two bytes: 0xC0 with the top bits, then 0x80 with the low six bits. U+00E9 gives 0xC3 0xA9 and
  // U+0080 gives 0xC2 0x80.
  return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// Each pair is an input and its expected output. A control character becomes one dot, whether it
// is one byte (ESC, BEL, NUL, TAB, DEL) or a two-byte C1 sequence. Other multi-byte characters
// pass unchanged.
TEST(GatewayTextTest, ReplacesEveryControlCharacterByADot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x07", ".[31mred."},
      {"nul\0tab\tdel\x7f"s, "nul.tab.del."},
      {"c1 \xC2\x80 and \xC2\x9F end", "c1 . and . end"},
      {"kept \xC2\xA0 \xC3\x84 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "kept \xC2\xA0 \xC3\x84 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& [text, sanitized] : cases) {
    EXPECT_EQ(SanitizeGatewayText(text), sanitized) << text;
  }
}

TEST(GatewayTextTest, TellsEachOfTheFirstThreeHundredCodePointsApartAsControlOrNot) {
  for (char32_t cp = 0; cp < 0x300; ++cp) {
    // C0 controls, DEL and C1 controls are the ones replaced. U+00A0, just after the C1 range, is
    // kept.
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // The brackets show that a single dot replaces every byte of a two-byte control and touches
    // nothing around it.
    const std::string text = "<" + Utf8(cp) + ">";
    EXPECT_EQ(SanitizeGatewayText(text), control ? "<.>" : text)
        << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

std::string AnswerFrame(std::string_view payload) {
  // The header is kRecordHeaderSize zero bytes, so its function byte is zero and only the payload
  // decides how the answer is classed.
  return std::string(kRecordHeaderSize, '\0') + std::string(payload);
}

TEST(GatewayTextTest, AnAnswerOfManyMegabytesShowsOnlyItsStartInTheErrorText) {
  // 0x01 plus 8 << 20 'x' bytes makes 8388609 bytes, the size the message quotes below. The 0x01
  // shows as the leading dot.
  const std::string other = "\x01" + std::string(8 << 20, 'x');
  // The "s" suffix keeps the NUL after the *ERR* marker. The test classes such a payload as a
  // refusal.
  const std::string refusal = "*ERR*\0"s + std::string(8 << 20, 'r');
  for (const std::string* payload : {&other, &refusal}) {
    ProtoStatus answer = ClassifyGatewayAnswer("PROG", AnswerFrame(*payload));
    ASSERT_TRUE(answer.has_value());
    const std::string message = answer->Message();
    // However large the answer, the message stays under twice kMaxGatewayTextBytes.
    EXPECT_LT(message.size(), 2 * kMaxGatewayTextBytes);
    EXPECT_NE(message.find(std::string(200, payload == &other ? 'x' : 'r')), std::string::npos)
        << "the start of the text is shown";
  }
  const ProtoStatus other_answer = ClassifyGatewayAnswer("PROG", AnswerFrame(other));
  // rfind with position 0 can only match at the start, so this is a starts-with check.
  EXPECT_EQ(other_answer->Message().rfind(
                "unexpected record during gateway registration: a 8388609-byte answer that is "
                "neither an acceptance nor a refusal: .xxx",
                0),
            0u);
}

TEST(GatewayTextTest, ClassifiesAnswersAsAcceptanceRefusalOrNeither) {
  struct Case {
    const char* name;
    std::string frame;
    std::string message;  // its start; empty for an acceptance
  };
  // This is a bare header with the call-announcement function in byte 1. Like the short and
  // zero-filled answers, it is expected to give no status, as an acceptance.
  std::string announcement(kRecordHeaderSize, '\0');
  announcement[1] = static_cast<char>(kFunctionCallAnnouncement);
  // In the refusal, the ESC becomes a dot and the trailing NUL does not appear in the message. The
  // "neither" message ends in a hex dump of the payload.
  const std::vector<Case> cases = {
      {"a short answer", "\x01\x02", ""},
      {"zero bytes after the header", AnswerFrame(std::string(32, '\0')), ""},
      {"a call announcement", announcement, ""},
      {"a refusal", AnswerFrame("*ERR*\0no\x1b entry\0"s),
       "the gateway refused program ID PROG: no. entry (usually a missing reginfo entry)"},
      {"neither", AnswerFrame("\x07!"),
       "unexpected record during gateway registration: a 2-byte answer that is neither an "
       "acceptance nor a refusal: .! / 00000000  >07 21 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoStatus answer = ClassifyGatewayAnswer("PROG", c.frame);
    // Only the first c.message.size() characters are compared, so the rest of a dump is not
    // checked. An acceptance yields no status and compares as "".
    EXPECT_EQ(answer ? answer->Message().substr(0, c.message.size()) : "", c.message);
    EXPECT_EQ(answer.has_value(), !c.message.empty());
  }
}

}  // namespace
}  // namespace kavo_proto
