/*
 * Checks how the telemetry identity is built: digests, blank hardware ids, the choice of primary
 * MAC address, the order of identity sources and per-process caching. It also covers detecting CI
 * runs from environment markers. The distinct id is the SHA-256 hex digest of the build salt, the
 * source name and the source value joined by colons, so tests recompute it with Sha256Hex.
 */
#include "telemetry/telemetry_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kavo_build_settings.h"
#include "platform/machine_identity.h"
#include "tests/telemetry/scoped_env.h"

namespace kavo_nox {
namespace {

using testing::ScopedEnv;

const std::string kSalt = build::kTelemetryIdSalt;

// Checked against fixed digests: the result is 64 lower-case hex characters.
TEST(Sha256Hex, GivesTheDigestAsLowerCaseHex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IsBlankHardwareId, TreatsEmptyAndAllZeroIdsAsBlank) {
  struct Case {
    const char* id;
    bool blank;
  };
  // An id made only of zeros and separators counts as blank, and so does an empty one; a single
  // space does not.
  const Case cases[] = {
      {"", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"00:00:00:00:00:00", true},
      {"00-00-00-00-00-00", true},
      {"0", true},
      {"00-15-5d-01-02-03", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", false},
      {" ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBlankHardwareId(c.id), c.blank) << '"' << c.id << '"';
}

TEST(PickPrimaryMacAddress, TakesTheSmallestNonZeroAddress) {
  using Address = std::vector<std::uint8_t>;
  struct Case {
    std::vector<Address> addresses;
    std::string expected;
  };
  // Addresses are compared byte by byte and the smallest non-zero one wins: 00-15-5d-… beats
  // 0a-00-27-… on the first byte. The result is lower-case hex joined by dashes. All-zero and
  // empty entries are skipped, and when none are left the result is "".
  const Case cases[] = {
      {{{0x0a, 0x00, 0x27, 0x00, 0x00, 0x05},
        {0, 0, 0, 0, 0, 0},
        {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}},
       "00-15-5d-01-02-03"},
      {{{0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}}, "ab-cd-ef-01-02-03"},
      {{{0, 0, 0, 0, 0, 0}, {}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PickPrimaryMacAddress(c.addresses), c.expected);
}

TEST(DeriveDistinctId, UsesTheFirstSourceThatIsNotBlank) {
  struct Case {
    std::string machine_id;
    std::string mac;
    std::string expected_source;
    std::string expected_input;
  };
  // The machine id wins unless it is blank, then the MAC is used. When both are blank, the session
  // id is used under the source name "ephemeral".
  const Case cases[] = {
      {"guid-1", "00-15-5d-01-02-03", "machine_id", kSalt + ":machine_id:guid-1"},
      {"00000000-0000-0000-0000-000000000000", "00-15-5d-01-02-03", "mac",
       kSalt + ":mac:00-15-5d-01-02-03"},
      {"", "00:00:00:00:00:00", "ephemeral", kSalt + ":ephemeral:session-a"},
  };
  for (const Case& c : cases) {
    TelemetryIdentity identity = DeriveDistinctId(c.machine_id, c.mac, "session-a");
    EXPECT_EQ(identity.identity_source, c.expected_source);
    EXPECT_EQ(identity.distinct_id, Sha256Hex(c.expected_input));
  }
}

TEST(DeriveDistinctId, GivesEachSessionItsOwnEphemeralId) {
  // Only the ephemeral id depends on the session; a machine-derived id is the same in every
  // session.
  EXPECT_NE(DeriveDistinctId("", "", "session-a").distinct_id,
            DeriveDistinctId("", "", "session-b").distinct_id);
  EXPECT_EQ(DeriveDistinctId("g", "", "session-a").distinct_id,
            DeriveDistinctId("g", "", "session-b").distinct_id);
}

TEST(GetSessionId, IsOneUuidShapedTextPerProcess) {
  const std::string id = GetSessionId();
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
  // A second call returns the same text, so one id holds for the whole process.
  EXPECT_EQ(GetSessionId(), id);
}

TEST(GetTelemetryIdentity, IsDerivedFromThisMachineAndStableWithinTheProcess) {
  const TelemetryIdentity& identity = GetTelemetryIdentity();
  // Both calls return the same address: the identity is computed once and kept for the life of the
  // process.
  EXPECT_EQ(&GetTelemetryIdentity(), &identity);
  EXPECT_EQ(GetDistinctId(), identity.distinct_id);
  const TelemetryIdentity again = ComputeTelemetryIdentity();
  EXPECT_EQ(again.distinct_id, identity.distinct_id);
  EXPECT_EQ(again.identity_source, identity.identity_source);
  const TelemetryIdentity expected =
      DeriveDistinctId(platform::ReadMachineId(), GetPrimaryMacAddress(), GetSessionId());
  EXPECT_EQ(identity.distinct_id, expected.distinct_id);
  // 64 hex characters, the text form of the 32-byte digest.
  EXPECT_TRUE(std::regex_match(identity.distinct_id, std::regex("[0-9a-f]{64}")));
}

class IsRunningInCiTest : public ::testing::Test {
 protected:
  // Unsets every marker first, so the variables of the machine running the tests cannot change the
  // results.
  void SetUp() override {
    for (const char* name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "JENKINS_URL",
                             "TEAMCITY_VERSION", "TF_BUILD", "CIRCLECI"}) {
      env_.Unset(name);
    }
  }
  ScopedEnv env_;
};

TEST_F(IsRunningInCiTest, CountsTheFirstMarkerThatIsSetAndNotFalse) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    bool expected;
  };
  // Only "false", "0" and an empty value make a marker fail, compared exactly, so "FALSE" counts;
  // any other value, a URL included, counts too. A failing marker does not end the search: a later
  // marker set to "true" still gives true.
  const Case cases[] = {
      {{}, false},
      {{{"CI", "false"}, {"GITHUB_ACTIONS", "true"}}, true},
      {{{"CI", "0"}}, false},
      {{{"CI", ""}}, false},
      {{{"TF_BUILD", "True"}}, true},
      {{{"CIRCLECI", "1"}}, true},
      {{{"JENKINS_URL", "http://jenkins"}}, true},
      {{{"CI", "FALSE"}}, true},
  };
  for (const Case& c : cases) {
    ScopedEnv vars;
    std::string trace;
    for (const auto& [name, value] : c.vars) {
      vars.Set(name, value);
      trace += name + "=" + value + " ";
    }
    EXPECT_EQ(IsRunningInCi(), c.expected) << trace;
  }
}

}  // namespace
}  // namespace kavo_nox
