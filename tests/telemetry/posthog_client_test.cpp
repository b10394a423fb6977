/*
 * Unit tests for the telemetry client with its network sending swapped for RecordingTransport,
 * plus table tests for the batching, endpoint parsing and median helpers. Each PostHogClientTest
 * builds a fresh client whose transport lambda points back at the fixture's RecordingTransport.
 * Tests capture events and then call DeliverAll, which flushes and shuts the client down before
 * reading what the transport recorded. Two tests hold the first send open with a pair of gates, so
 * that events pile up while a send is in flight.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavo_build_settings.h"
#include "telemetry/posthog_telemetry.h"
#include "telemetry/telemetry_endpoint.h"
#include "telemetry/telemetry_identity.h"
#include "tests/telemetry/gate.h"

namespace kavo_nox {
namespace {

using testing::Gate;

// Records every send the client hands over; can hold the first send until the test lets it go.
class RecordingTransport {
 public:
  TelemetryTransport Transport() {
    // The returned lambda captures this, so the RecordingTransport must outlive any client that
    // uses it. Each call overwrites the stored key and endpoint, so the last call wins, and
    // appends its events as one send.
    return [this](const std::string& api_key, const std::string& endpoint,
                  const std::vector<TelemetryEvent>& events) {
      bool hold = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        api_key_ = api_key;
        endpoint_ = endpoint;
        sends_.push_back(events);
        // Only the first send is held, and only if HoldFirstSend ran before it. The choice is made
        // under the lock, so a second send sees size 2 and goes straight through.
        hold = hold_first_ && sends_.size() == 1;
      }
      // The gates are waited on outside the mutex, so Sends and KeyAndEndpoint stay callable while
      // the first send is parked.
      if (hold) {
        // Opening first_entered_ before blocking tells the test that the client's sending thread
        // is now busy, so its next captures will queue.
        first_entered_.Open();
        release_first_.Wait();
      }
    };
  }

  // Must be called before the first capture. hold_first_ is atomic because the transport reads it
  // on the client's thread.
  void HoldFirstSend() { hold_first_ = true; }
  void WaitUntilFirstSendHeld() { first_entered_.Wait(); }
  // A held send blocks until this runs, so a test that holds a send must release it before it
  // needs that send to finish.
  void ReleaseFirstSend() { release_first_.Open(); }

  std::vector<std::vector<TelemetryEvent>> Sends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }
  // Flattens the sends in the order they were recorded, so a test can check capture order without
  // caring how the client split the events into sends.
  std::vector<TelemetryEvent> Events() const {
    std::vector<TelemetryEvent> all;
    for (const auto& send : Sends()) all.insert(all.end(), send.begin(), send.end());
    return all;
  }
  std::pair<std::string, std::string> KeyAndEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {api_key_, endpoint_};
  }

 private:
  mutable std::mutex mutex_;
  // One entry per transport call, holding the events of that call.
  std::vector<std::vector<TelemetryEvent>> sends_;
  std::string api_key_;
  std::string endpoint_;
  std::atomic<bool> hold_first_{false};
  Gate first_entered_;
  Gate release_first_;
};

class PostHogClientTest : public ::testing::Test {
 protected:
  PostHogClientOptions Options() {
    PostHogClientOptions options;
    options.api_key = "phc_test";
    options.transport = transport_.Transport();
    return options;
  }

  // Sends what is pending, stops the client and returns every event the transport got.
  std::vector<TelemetryEvent> DeliverAll() {
    // Flush must come before Shutdown. The shutdown test shows that Shutdown drops pending events,
    // so without the flush the captured events would be lost.
    client_.Flush();
    client_.Shutdown();
    return transport_.Events();
  }

  RecordingTransport transport_;
  // Declared after transport_ because members are built in order and Options() asks transport_ for
  // its lambda. Destruction runs in reverse, so the client ends before the transport it points at.
  PostHogTelemetry client_{Options()};
};

TEST_F(PostHogClientTest, CapturedEventCarriesTheIdentityTimeAndCommonProperties) {
  client_.Capture("server_started", {{"reg_count", TelemetryValue::FromInt(5)}});
  const std::vector<TelemetryEvent> events = DeliverAll();
  ASSERT_EQ(events.size(), 1u);
  const TelemetryEvent& event = events[0];
  EXPECT_EQ(event.event, "server_started");
  EXPECT_EQ(event.distinct_id, GetDistinctId());
  EXPECT_TRUE(std::regex_match(event.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << event.timestamp;

  const TelemetryProperties& p = event.properties;
  EXPECT_EQ(p.at("reg_count").int_value, 5);
  // Product fields stay empty strings until SetProductInfo runs, except the edition, which
  // defaults to "oss". The DuckDB version reads "unknown" until SetDuckdbVersion runs.
  EXPECT_EQ(p.at("product").text, "");
  EXPECT_EQ(p.at("product_version").text, "");
  EXPECT_EQ(p.at("product_edition").text, "oss");
  EXPECT_EQ(p.at("duckdb_version").text, "unknown");
  EXPECT_EQ(p.at("os").text, build::kTargetOs);
  EXPECT_EQ(p.at("arch").text, build::kTargetArch);
  EXPECT_EQ(p.at("platform").text, build::kTargetPlatform);
  EXPECT_EQ(p.at("is_ci").bool_value, IsRunningInCi());
  EXPECT_EQ(p.at("is_container").kind, TelemetryValueKind::Bool);
  EXPECT_FALSE(p.at("is_container").bool_value);
  EXPECT_EQ(p.at("telemetry_schema").kind, TelemetryValueKind::Int);
  EXPECT_EQ(p.at("telemetry_schema").int_value, 2);
  EXPECT_EQ(p.at("$session_id").text, GetSessionId());
  EXPECT_EQ(p.at("identity_source").text, GetTelemetryIdentity().identity_source);
  // $process_person_profile is expected exactly when the identity is ephemeral or the run is in
  // CI. In every other case the property is absent, not set to false.
  const bool anonymous = GetTelemetryIdentity().identity_source == "ephemeral" || IsRunningInCi();
  EXPECT_EQ(p.count("$process_person_profile"), anonymous ? 1u : 0u);
  // No group has been identified in this test, so no $groups property is attached.
  EXPECT_EQ(p.count("$groups"), 0u);
}

TEST_F(PostHogClientTest, ProductSettingsAppearOnLaterEvents) {
  client_.SetProductInfo("kavo_nox", "2026.08.30", "enterprise");
  client_.SetDuckdbVersion("1.5.4");
  client_.Capture("e", {});
  const std::vector<TelemetryEvent> events = DeliverAll();
  ASSERT_EQ(events.size(), 1u);
  const TelemetryProperties& p = events[0].properties;
  EXPECT_EQ(p.at("product").text, "kavo_nox");
  EXPECT_EQ(p.at("product_version").text, "2026.08.30");
  EXPECT_EQ(p.at("product_edition").text, "enterprise");
  EXPECT_EQ(p.at("duckdb_version").text, "1.5.4");
}

// Plain captures let caller properties override common ones such as product and os. The exception
// and feature helpers overwrite error_class and feature with their own argument, while the
// caller's $exception_list and $exception_fingerprint survive.
TEST_F(PostHogClientTest, CallerPropertiesWinWhereTheClientInsertsAndLoseWhereItAssigns) {
  client_.SetProductInfo("kavo_nox", "1", "oss");
  client_.Capture("e", {{"product", TelemetryValue::FromString("mine")},
                        {"os", TelemetryValue::FromString("x")}});
  client_.CaptureException("Timeout",
                           {{"$exception_list", TelemetryValue::FromRawJson("[]")},
                            {"$exception_fingerprint", TelemetryValue::FromString("own")},
                            {"error_class", TelemetryValue::FromString("caller")}});
  client_.CaptureFeatureUsed("rfc_call", {{"feature", TelemetryValue::FromString("caller")}});
  const std::vector<TelemetryEvent> events = DeliverAll();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].properties.at("product").text, "mine");
  EXPECT_EQ(events[0].properties.at("os").text, "x");
  EXPECT_EQ(events[1].event, "$exception");
  EXPECT_EQ(events[1].properties.at("$exception_list").text, "[]");
  EXPECT_EQ(events[1].properties.at("$exception_fingerprint").text, "own");
  EXPECT_EQ(events[1].properties.at("error_class").text, "Timeout");
  EXPECT_EQ(events[2].event, "feature_used");
  EXPECT_EQ(events[2].properties.at("feature").text, "rfc_call");
}

TEST_F(PostHogClientTest, ExceptionEventsNameTheErrorClassAndTheProductFingerprint) {
  // The quote in the class name checks JSON escaping inside $exception_list. No fingerprint is
  // added before SetProductInfo supplies a product name; after it, the fingerprint is
  // product/class.
  client_.CaptureException("Time\"out", {});
  client_.SetProductInfo("kavo_nox", "1", "oss");
  client_.CaptureException("Timeout", {});
  const std::vector<TelemetryEvent> events = DeliverAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].properties.count("$exception_fingerprint"), 0u);
  EXPECT_EQ(events[0].properties.at("$exception_list").text,
            R"([{"type":"Time\"out","value":"Time\"out"}])");
  const TelemetryProperties& p = events[1].properties;
  EXPECT_EQ(p.at("error_class").text, "Timeout");
  EXPECT_EQ(p.at("$exception_list").kind, TelemetryValueKind::RawJson);
  EXPECT_EQ(p.at("$exception_list").text, R"([{"type":"Timeout","value":"Timeout"}])");
  EXPECT_EQ(p.at("$exception_fingerprint").text, "kavo_nox/Timeout");
}

TEST_F(PostHogClientTest, LongStringValuesAreCutRawJsonIsSentWhole) {
  // Strings are cut to 512 bytes, so 600 ASCII bytes become 512. 511 bytes plus a two-byte UTF-8
  // character would end mid-character at 512, so the whole character goes and 511 bytes remain.
  // Raw JSON of 600 bytes is passed through uncut.
  client_.Capture("e", {{"ascii", TelemetryValue::FromString(std::string(600, 'a'))},
                        {"utf8", TelemetryValue::FromString(std::string(511, 'b') + "\xC3\xA9")},
                        {"raw", TelemetryValue::FromRawJson("\"" + std::string(598, 'c') + "\"")}});
  const std::vector<TelemetryEvent> events = DeliverAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties.at("ascii").text, std::string(512, 'a'));
  EXPECT_EQ(events[0].properties.at("utf8").text, std::string(511, 'b'));
  EXPECT_EQ(events[0].properties.at("raw").text.size(), 600u);
}

TEST_F(PostHogClientTest, EachGroupIsIdentifiedOnceAndTaggedOnLaterEvents) {
  client_.GroupIdentify("deployment", "d1", {});
  // The repeated deployment/d1 call yields no second event, so four events arrive: three
  // $groupidentify events and the capture.
  client_.GroupIdentify("deployment", "d1", {});
  client_.GroupIdentify("account", "a1",
                        {{"plan", TelemetryValue::FromString(std::string(600, 'p'))}});
  // A new key for an already known type counts as a new group and replaces d1 in later $groups.
  client_.GroupIdentify("deployment", "d2", {});
  client_.Capture("after", {});
  const std::vector<TelemetryEvent> events = DeliverAll();
  ASSERT_EQ(events.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"deployment", "d1"}, {"account", "a1"}, {"deployment", "d2"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].event, "$groupidentify");
    EXPECT_EQ(events[i].properties.at("$group_type").text, expected[i].first);
    EXPECT_EQ(events[i].properties.at("$group_key").text, expected[i].second);
  }
  EXPECT_EQ(events[0].properties.at("$group_set").text, "{}");
  EXPECT_EQ(events[1].properties.at("$group_set").text,
            "{\"plan\": \"" + std::string(512, 'p') + "\"}");
  EXPECT_EQ(events[0].properties.at("$groups").text, R"({"deployment":"d1"})");
  EXPECT_EQ(events[3].properties.at("$groups").kind, TelemetryValueKind::RawJson);
  // account comes before deployment here even though deployment was identified first. The first
  // event's $groups already names the group it identifies.
  EXPECT_EQ(events[3].properties.at("$groups").text, R"({"account":"a1","deployment":"d2"})");
}

TEST_F(PostHogClientTest, TransportGetsTheKeyAndTheBuildEndpoint) {
  client_.Capture("e", {});
  DeliverAll();
  EXPECT_EQ(transport_.KeyAndEndpoint(),
            std::make_pair(std::string("phc_test"), std::string(build::kTelemetryEndpoint)));
}

TEST_F(PostHogClientTest, PendingListKeepsTheFirst10000EventsWhileNothingIsSent) {
  transport_.HoldFirstSend();
  client_.Capture("held", {});
  transport_.WaitUntilFirstSendHeld();
  // The loop captures 10001 events (i from 0 to 10000) while the first send is held. The check
  // below expects the kept ones to be the earliest, i = 0 upward, with the newest dropped.
  for (int i = 0; i <= 10000; ++i) client_.Capture("e", {{"i", TelemetryValue::FromInt(i)}});
  transport_.ReleaseFirstSend();
  const std::vector<TelemetryEvent> events = DeliverAll();
  // The one held event plus the capped pending list.
  ASSERT_EQ(events.size(), 1u + PostHogTelemetry::kMaxPendingEvents);
  EXPECT_EQ(events.front().event, "held");
  for (std::size_t i = 1; i < events.size(); ++i) {
    ASSERT_EQ(events[i].properties.at("i").int_value, static_cast<std::int64_t>(i - 1));
  }
}

TEST_F(PostHogClientTest, ShutdownFinishesTheRunningSendAndDropsWhatIsPending) {
  transport_.HoldFirstSend();
  client_.Capture("running", {});
  transport_.WaitUntilFirstSendHeld();
  client_.Capture("pending-1", {});
  client_.Capture("pending-2", {});
  // Shutdown runs on another thread because it waits for the held send to return. The yield loop
  // waits until the client reports it is inactive before the test checks it is disabled.
  std::future<void> shutdown = std::async(std::launch::async, [&] { client_.Shutdown(); });
  while (client_.IsActive()) std::this_thread::yield();
  EXPECT_FALSE(client_.IsEnabled());
  // Captured after shutdown began, this event must never reach the transport.
  client_.Capture("after-shutdown", {});
  transport_.ReleaseFirstSend();
  shutdown.get();
  // A Flush and a second Shutdown after the first has finished must send nothing and return
  // normally.
  client_.Flush();
  client_.Shutdown();
  const auto sends = transport_.Sends();
  // Only the running send reached the transport; pending-1 and pending-2 were dropped.
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(sends[0].size(), 1u);
  EXPECT_EQ(sends[0][0].event, "running");
}

TEST(SendInBatches, SplitsEventsIntoBatchesOfAtMost250InOrder) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::size_t count;
    Ranges expected;
  };
  // Batches are half-open [first, end) ranges of at most 250 events. Zero events makes no call,
  // and 600 splits into 250, 250 and 100.
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {250, {{0, 250}}},
      {251, {{0, 250}, {250, 251}}},
      {600, {{0, 250}, {250, 500}, {500, 600}}},
  };
  for (const Case& c : cases) {
    Ranges sent;
    SendInBatches(
        c.count,
        [&](std::size_t first, std::size_t end) {
          sent.emplace_back(first, end);
          return true;
        },
        [] { return true; });
    EXPECT_EQ(sent, c.expected) << c.count << " events";
  }
}

TEST(SendInBatches, StopsAfterAFailedBatchOnlyWhileShuttingDown) {
  struct Case {
    bool batches_fail;
    bool shutting_down;
    std::size_t expected_tries;
  };
  // SendInBatches returns how many batches it tried, and 600 events make three batches. A failing
  // batch stops the loop only while the shutdown predicate returns true, which gives one try;
  // otherwise every batch is tried.
  const Case cases[] = {{false, false, 3}, {false, true, 3}, {true, false, 3}, {true, true, 1}};
  for (const Case& c : cases) {
    const std::size_t tried = SendInBatches(
        600, [&](std::size_t, std::size_t) { return !c.batches_fail; },
        [&] { return c.shutting_down; });
    EXPECT_EQ(tried, c.expected_tries)
        << "fail=" << c.batches_fail << " shutting_down=" << c.shutting_down;
  }
}

TEST(ParseTelemetryEndpoint, AcceptsExactlyHttpsWithAHostAndAnOptionalPort) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, int>> expected;
  };
  // Only lower-case https with a bare host (bracketed IPv6 allowed) and a port from 1 to 65535 is
  // accepted, with 443 as the default. Any path (even a lone slash), user info, query, whitespace,
  // an empty port or an overflowing port is refused.
  const Case cases[] = {
      {"https://eu.i.posthog.com", std::make_pair("eu.i.posthog.com", 443)},
      {"https://127.0.0.1:8443", std::make_pair("127.0.0.1", 8443)},
      {"https://[::1]:9000", std::make_pair("::1", 9000)},
      {"https://host:65535", std::make_pair("host", 65535)},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"http://eu.i.posthog.com", std::nullopt},
      {"HTTPS://eu.i.posthog.com", std::nullopt},
      {"https://eu.i.posthog.com/", std::nullopt},
      {"https://eu.i.posthog.com/batch", std::nullopt},
      {"https://user@host", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://host:0", std::nullopt},
      {"https://host:65536", std::nullopt},
      {"https://host:99999999999999999999", std::nullopt},
      {"https://host:-1", std::nullopt},
      {"https://host?x=1", std::nullopt},
      {" https://host", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://ho st", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TelemetryEndpoint> parsed = ParseTelemetryEndpoint(c.url);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.url;
    if (parsed) {
      EXPECT_EQ(std::make_pair(parsed->host, parsed->port), *c.expected) << c.url;
    }
  }
}

TEST(MedianOf, TakesTheMiddleOrTheMeanOfTheTwoMiddleValues) {
  // An empty list gives 0. An odd count gives the middle of the sorted values, so {5,1,3} gives 3.
  // An even count gives the mean of the two middle values, so {4,1,2,3} gives (2+3)/2 = 2.5.
  EXPECT_EQ(MedianOf({}), 0.0);
  EXPECT_EQ(MedianOf({3.0}), 3.0);
  EXPECT_EQ(MedianOf({5.0, 1.0, 3.0}), 3.0);
  EXPECT_EQ(MedianOf({4.0, 1.0, 2.0, 3.0}), 2.5);
}

}  // namespace
}  // namespace kavo_nox
