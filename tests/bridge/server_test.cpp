/*
 * Checks helpers the bridge server relies on: redacting a token out of text, reading a
 * registration count from a string, deciding from a listen string whether quack serves other
 * hosts, and logging server state changes. The table-driven tests wrap each row in SCOPED_TRACE so
 * a failing row names its own input. The state-change test switches the process-wide logger to
 * debug level through the environment and captures standard error around each call.
 */
#include "bridge/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bridge/logger.h"

namespace kavo_nox {
namespace {

TEST(RedactToken, ReplacesEveryOccurrenceWithoutRescanningTheReplacement) {
  // Matching is exact and case-sensitive. "aab" with token "ab" matches at offset 1 and keeps the
  // leading "a". An empty token changes nothing. The "re" row shows that scanning resumes after
  // each inserted replacement, so the "re" inside "<redacted>" is never replaced again.
  const struct {
    const char* text;
    const char* token;
    const char* redacted;
  } cases[] = {
      {"quack:localhost?token=ab", "ab", "quack:localhost?token=<redacted>"},
      {"aab", "ab", "a<redacted>"},
      {"t=xy&u=xy", "xy", "t=<redacted>&u=<redacted>"},
      {"secret", "", "secret"},
      {"no token here", "zz", "no token here"},
      {"re", "re", "<redacted>"},  // the replacement holds the token: still one replacement
      {"AB", "ab", "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.token);
    EXPECT_EQ(RedactToken(c.text, c.token), c.redacted);
  }
}

TEST(RegistrationCountForTelemetry, TakesTheLeadingNumberOrFive) {
  // Leading blanks and a plus sign are accepted, and anything after the digits is ignored ("7x"
  // gives 7). Text with no number, the empty string, and values too large for int32_t in either
  // sign all give 5.
  const struct {
    const char* text;
    int32_t count;
  } cases[] = {
      {"abc", 5},
      {" 12", 12},
      {"7x", 7},
      {"-3", -3},
      {"", 5},
      {"+4", 4},
      {"99999999999999999999", 5},
      {"-99999999999999999999", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RegistrationCountForTelemetry(c.text), c.count);
  }
}

TEST(QuackAllowsOtherHosts, OnlyWhenNoLoopbackNameAppearsCaseSensitively) {
  const struct {
    const char* listen;
    bool allowed;
  } cases[] = {
      {"quack:0.0.0.0:9494", true}, {"quack:localhost", false}, {"quack:127.0.0.1:9494", false},
      {"quack:[::1]:9494", false},  {"quack:LOCALHOST", true},  {"quack:example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(QuackAllowsOtherHosts(c.listen), c.allowed);
  }
}

TEST(OnServerStateChange, LogsAChangeAtDebugAndEqualStatesNotAtAll) {
  // Debug level must be in force before the captures start. The level is put back to info, and the
  // variable removed, before the expectations run, so later tests in the binary log at info.
  setenv("KAVO_NOX_LOG_LEVEL", "debug", 1);
  Logger::Instance().ConfigureFromEnv();
  RFC_STATE_CHANGE same{RFC_SERVER_RUNNING, RFC_SERVER_RUNNING};
  RFC_STATE_CHANGE change{RFC_SERVER_STARTING, RFC_SERVER_RUNNING};
  testing::internal::CaptureStderr();
  OnServerStateChange(nullptr, &same);
  const std::string quiet = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  OnServerStateChange(nullptr, &change);
  const std::string logged = testing::internal::GetCapturedStderr();
  setenv("KAVO_NOX_LOG_LEVEL", "info", 1);
  Logger::Instance().ConfigureFromEnv();
  unsetenv("KAVO_NOX_LOG_LEVEL");
  EXPECT_EQ(quiet, "");
  // The numbers are the two RFC_SERVER_* states printed as integers. The null connection handle is
  // accepted.
  EXPECT_THAT(logged, ::testing::HasSubstr("DEBUG [server] state change old=1 new=2\n"));
}

}  // namespace
}  // namespace kavo_nox
