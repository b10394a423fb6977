/*
 * Drives the Telemetry facade through a backend that either records or throws, and checks which
 * calls reach the backend and with what properties. Each fixture test starts with both opt-out
 * variables unset, and a nested ScopedEnv can switch one on for a single block. RecordingBackend
 * appends every backend call to the fixture's calls_ vector, so tests drive the facade first and
 * then count and inspect that vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "telemetry/telemetry.h"
#include "telemetry/telemetry_identity.h"
#include "tests/telemetry/scoped_env.h"

namespace kavo_nox {
namespace {

using testing::ScopedEnv;

// One call that reached the backend.
struct BackendCall {
  // The name of the backend method that was called, such as "Capture" or "Flush".
  std::string operation;
  std::string name;  // event, feature, error class, group type or product
  std::string key;   // group key or version
  TelemetryProperties properties;
};

// Keeps a pointer to a vector owned by the caller, which must outlive the backend; each override
// appends exactly one BackendCall and does nothing else.
class RecordingBackend : public ITelemetryBackend {
 public:
  explicit RecordingBackend(std::vector<BackendCall>* calls) : calls_(calls) {}
  void Init(const std::string& product, const std::string& version,
            const std::string& edition) override {
    // Version and edition are joined by a slash into key, so one comparison checks both; an
    // edition of "oss" ends the key with "/oss".
    calls_->push_back({"Init", product, version + "/" + edition, {}});
  }
  void GroupIdentify(const std::string& type, const std::string& key) override {
    calls_->push_back({"GroupIdentify", type, key, {}});
  }
  void Capture(const std::string& event, TelemetryProperties properties) override {
    calls_->push_back({"Capture", event, "", std::move(properties)});
  }
  void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties) override {
    calls_->push_back({"CaptureFeatureUsed", feature, "", std::move(properties)});
  }
  void CaptureException(const std::string& error_class, TelemetryProperties properties) override {
    calls_->push_back({"CaptureException", error_class, "", std::move(properties)});
  }
  void Flush() override { calls_->push_back({"Flush", "", "", {}}); }

 private:
  std::vector<BackendCall>* calls_;
};

// Every method throws, so any facade call that reaches this backend meets an exception.
class ThrowingBackend : public ITelemetryBackend {
 public:
  void Init(const std::string&, const std::string&, const std::string&) override { Fail(); }
  void GroupIdentify(const std::string&, const std::string&) override { Fail(); }
  void Capture(const std::string&, TelemetryProperties) override { Fail(); }
  void CaptureFeatureUsed(const std::string&, TelemetryProperties) override { Fail(); }
  void CaptureException(const std::string&, TelemetryProperties) override { Fail(); }
  void Flush() override { Fail(); }

 private:
  static void Fail() { throw std::runtime_error("backend failed"); }
};

// The environment starts without the opt-out switches the test runner sets.
class TelemetryFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("KAVO_NOX_NO_TELEMETRY");
    env_.Unset("LUMETRA_DISABLE_TELEMETRY");
  }

  // With nothing gated, seven calls reach the backend: Init, one GroupIdentify each from
  // SetDeployment and SetAccount, then Capture, CaptureFeatureUsed, CaptureException and Flush.
  static void CallEveryGatedOperation(Telemetry& telemetry) {
    telemetry.Init("2026.08.30", "oss");
    telemetry.SetDeployment();
    telemetry.SetAccount("licence");
    telemetry.TrackServerStarted(true, 5);
    telemetry.TrackRfcCall("query", true, 1.5);
    telemetry.TrackError("DuckDBError", "query");
    telemetry.Flush();
  }

  // Built before SetUp runs and destroyed after telemetry_, so the variables are restored only
  // once no telemetry object remains.
  ScopedEnv env_;
  // Must be declared before telemetry_: members are built in declaration order, and the backend
  // keeps a pointer to this vector.
  std::vector<BackendCall> calls_;
  Telemetry telemetry_{std::make_unique<RecordingBackend>(&calls_)};
};

TEST_F(TelemetryFacadeTest, OptOutSwitchesAcceptOnlyTheirExactValues) {
  struct Case {
    const char* name;
    const char* value;
    bool opts_out;
  };
  // Only "1", "true" and "yes" opt out, and they must match exactly. A different case ("TRUE",
  // "Yes"), a leading space, "0", "false" or an empty value all leave telemetry on.
  const Case cases[] = {
      {"KAVO_NOX_NO_TELEMETRY", "1", true},          {"KAVO_NOX_NO_TELEMETRY", "true", true},
      {"KAVO_NOX_NO_TELEMETRY", "yes", true},        {"KAVO_NOX_NO_TELEMETRY", "TRUE", false},
      {"KAVO_NOX_NO_TELEMETRY", "on", false},        {"KAVO_NOX_NO_TELEMETRY", "0", false},
      {"KAVO_NOX_NO_TELEMETRY", "", false},          {"KAVO_NOX_NO_TELEMETRY", " 1", false},
      {"LUMETRA_DISABLE_TELEMETRY", "yes", true},    {"LUMETRA_DISABLE_TELEMETRY", "1", true},
      {"LUMETRA_DISABLE_TELEMETRY", "true", true},   {"LUMETRA_DISABLE_TELEMETRY", "Yes", false},
      {"LUMETRA_DISABLE_TELEMETRY", "false", false},
  };
  for (const Case& c : cases) {
    // Lives for one iteration only, so each case's variable is restored before the next case sets
    // its own.
    ScopedEnv switch_on;
    switch_on.Set(c.name, c.value);
    calls_.clear();
    CallEveryGatedOperation(telemetry_);
    // 7 is the full count from CallEveryGatedOperation; an opt-out must block every one of those
    // calls, Flush included.
    EXPECT_EQ(calls_.size(), c.opts_out ? 0u : 7u) << c.name << "=\"" << c.value << '"';
  }
}

TEST_F(TelemetryFacadeTest, DisabledFacadeReportsNothingAndDoesNotFlush) {
  // While disabled, every call is dropped, Flush included. Re-enabling replays nothing, so the
  // later Flush is the only entry.
  telemetry_.SetEnabled(false);
  CallEveryGatedOperation(telemetry_);
  EXPECT_TRUE(calls_.empty());
  telemetry_.SetEnabled(true);
  telemetry_.Flush();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].operation, "Flush");
}

TEST_F(TelemetryFacadeTest, SampleEveryIsTheRoundedInverseOfARateBelowOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double rate;
    double expected_rate;
    std::uint64_t expected_every;
  };
  // A rate inside (0, 1) is kept, and every is 1/rate rounded to the nearest integer: 0.3 gives
  // 3.33, so 3; 0.4 gives 2.5, so 3; 0.75 gives 1.33, so 1. Zero, negative, NaN, infinite and
  // rates of 1 or more become 1. For 1e-30 the inverse, 1e30, exceeds the uint64 range and clamps
  // to its maximum. 5e-324, the smallest positive double, has an inverse that overflows to
  // infinity and clamps the same way.
  const Case cases[] = {
      {0.5, 0.5, 2}, {0.1, 0.1, 10},      {0.3, 0.3, 3},         {0.4, 0.4, 3},  {0.75, 0.75, 1},
      {0.0, 1.0, 1}, {1.0, 1.0, 1},       {2.0, 1.0, 1},         {-1.0, 1.0, 1}, {nan, 1.0, 1},
      {inf, 1.0, 1}, {1e-30, 1e-30, max}, {5e-324, 5e-324, max},
  };
  for (const Case& c : cases) {
    telemetry_.SetSampleRate(c.rate);
    EXPECT_EQ(telemetry_.sample_rate(), c.expected_rate) << c.rate;
    EXPECT_EQ(telemetry_.sample_every(), c.expected_every) << c.rate;
    // The free function gives the same every for the raw rate, before that rate is normalised.
    EXPECT_EQ(SampleEveryForRate(c.rate), c.expected_every) << c.rate;
  }
}

TEST_F(TelemetryFacadeTest, HalfRateReportsTheFirstAndThirdCallWithTheRate) {
  // With every at 2, the first of each pair is reported: the first and third calls go out and the
  // second is dropped.
  telemetry_.SetSampleRate(0.5);
  telemetry_.TrackRfcCall("first", true, 1.0);
  telemetry_.TrackRfcCall("second", true, 1.0);
  telemetry_.TrackRfcCall("third", true, 1.0);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].properties.at("fm").text, "first");
  EXPECT_EQ(calls_[1].properties.at("fm").text, "third");
  for (const BackendCall& call : calls_) {
    EXPECT_EQ(call.properties.at("sample_rate").kind, TelemetryValueKind::Double);
    EXPECT_EQ(call.properties.at("sample_rate").double_value, 0.5);
  }
}

TEST_F(TelemetryFacadeTest, CallsRefusedByTheOptOutDoNotAdvanceTheSampleCounter) {
  telemetry_.SetSampleRate(0.5);
  {
    ScopedEnv opt_out;
    opt_out.Set("KAVO_NOX_NO_TELEMETRY", "1");
    // Refused by the opt-out. Had this call advanced the counter, "first" would be the second call
    // at every 2 and would be dropped.
    telemetry_.TrackRfcCall("refused", true, 1.0);
  }
  telemetry_.TrackRfcCall("first", true, 1.0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].properties.at("fm").text, "first");
}

TEST_F(TelemetryFacadeTest, TinySampleRateReportsOnlyTheFirstCall) {
  // every becomes the uint64 maximum, so after the first call nothing more is reported for 2^64 −
  // 1 calls.
  telemetry_.SetSampleRate(5e-324);
  for (int i = 0; i < 5; ++i) telemetry_.TrackRfcCall("op", true, 1.0);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(TelemetryFacadeTest, EventsCarryTheirPropertiesAndTheInstallKind) {
  telemetry_.SetSampleRate(0.75);
  telemetry_.Init("2026.08.30", "enterprise");
  // A negative count is passed on as an Int and is not clamped.
  telemetry_.TrackServerStarted(true, -1);
  telemetry_.TrackRfcCall("query", false, 12.5);
  telemetry_.TrackError("Timeout", "ingest");
  ASSERT_EQ(calls_.size(), 4u);

  EXPECT_EQ(calls_[0].operation, "Init");
  EXPECT_EQ(calls_[0].name, "kavo_nox");
  EXPECT_EQ(calls_[0].key, "2026.08.30/enterprise");

  const BackendCall& started = calls_[1];
  EXPECT_EQ(started.operation, "Capture");
  EXPECT_EQ(started.name, "server_started");
  // Three properties: the two arguments plus install_kind, which the facade adds to each captured
  // event in this test.
  EXPECT_EQ(started.properties.size(), 3u);
  EXPECT_TRUE(started.properties.at("quack_enabled").bool_value);
  EXPECT_EQ(started.properties.at("reg_count").kind, TelemetryValueKind::Int);
  EXPECT_EQ(started.properties.at("reg_count").int_value, -1);
  EXPECT_EQ(started.properties.at("install_kind").text, "server");

  const BackendCall& call = calls_[2];
  EXPECT_EQ(call.operation, "CaptureFeatureUsed");
  EXPECT_EQ(call.name, "rfc_call");
  EXPECT_EQ(call.properties.size(), 4u);  // a rate of 0.75 samples nothing: no "sample_rate"
  EXPECT_EQ(call.properties.at("fm").text, "query");
  // A failed call (false) is classed "5xx"; a successful one is classed "2xx", as the next test
  // checks.
  EXPECT_EQ(call.properties.at("status_class").text, "5xx");
  EXPECT_EQ(call.properties.at("duration_ms").double_value, 12.5);
  EXPECT_EQ(call.properties.at("install_kind").text, "server");

  const BackendCall& error = calls_[3];
  EXPECT_EQ(error.operation, "CaptureException");
  EXPECT_EQ(error.name, "Timeout");
  EXPECT_EQ(error.properties.size(), 2u);
  EXPECT_EQ(error.properties.at("feature").text, "ingest");
  EXPECT_EQ(error.properties.at("install_kind").text, "server");
}

TEST_F(TelemetryFacadeTest, SuccessfulCallsAreReportedAs2xx) {
  telemetry_.TrackRfcCall("ping", true, 0.0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].properties.at("status_class").text, "2xx");
}

TEST_F(TelemetryFacadeTest, GroupsAreKeyedByTheDistinctIdAndTheLicenceDigest) {
  // An empty licence is skipped, so no GroupIdentify reaches the backend.
  telemetry_.SetAccount("");
  EXPECT_TRUE(calls_.empty());
  telemetry_.SetDeployment();
  telemetry_.SetAccount("LIC-0042");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].name, "deployment");
  EXPECT_EQ(calls_[0].key, GetDistinctId());
  EXPECT_EQ(calls_[1].name, "account");
  // The account key is the SHA-256 hex digest of the licence, and the next check confirms the
  // licence text never appears in the key.
  EXPECT_EQ(calls_[1].key, Sha256Hex("LIC-0042"));
  EXPECT_EQ(calls_[1].key.find("LIC-0042"), std::string::npos);
}

TEST_F(TelemetryFacadeTest, NoExceptionOfTheBackendLeavesTheFacade) {
  const std::string text;
  // These asserts check only the declarations. The run against ThrowingBackend also covers calls
  // not asserted here, such as Init and SetAccount.
  static_assert(noexcept(std::declval<Telemetry&>().TrackRfcCall(text, true, 0.0)));
  static_assert(noexcept(std::declval<Telemetry&>().TrackError(text, text)));
  static_assert(noexcept(std::declval<Telemetry&>().Flush()));
  Telemetry throwing(std::make_unique<ThrowingBackend>());
  EXPECT_NO_THROW(CallEveryGatedOperation(throwing));
}

}  // namespace
}  // namespace kavo_nox
