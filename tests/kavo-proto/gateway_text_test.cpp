#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo-proto/registration.h"

namespace kavo_proto {
namespace {

using namespace std::string_literals;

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

}  // namespace
}  // namespace kavo_proto
