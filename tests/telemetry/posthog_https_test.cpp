// The HTTPS path of the client against a server on 127.0.0.1 with certificates made when the
// test runs. LUMETRA_DISABLE_TELEMETRY, which the test runner sets, stops every send: the fixture
// unsets it while no telemetry thread runs and restores it afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/ca_bundle.h"
#include "telemetry/posthog_telemetry.h"
#include "telemetry/telemetry_identity.h"
#include "tests/telemetry/gate.h"
#include "tests/telemetry/loopback_https_server.h"
#include "tests/telemetry/scoped_env.h"

namespace kavo_nox {
namespace {

using testing::Credential;
using testing::Gate;
using testing::IssueCertificate;
using testing::LoopbackHttpsServer;
using testing::PemFile;
using testing::ScopedEnv;

constexpr const char* kApiKey = "phc_loopback_test_key";

// Counts occurrences that do not overlap, because the search resumes after each match: "aaaa"
// holds "aa" twice, not three times.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

class PostHogHttpsTest : public ::testing::Test {
 protected:
  // The opt-out is unset before any client exists, and env_ restores it when the fixture is
  // destroyed. Each test gets a fresh self-signed CA, written to a PEM file that the clients are
  // told to trust.
  void SetUp() override {
    env_.Unset("LUMETRA_DISABLE_TELEMETRY");
    ca_ = IssueCertificate("kavo test CA", "", nullptr);
    ca_file_ = std::make_unique<PemFile>(ca_.cert.get());
  }

  // Points a client at the loopback server and trusts only the per-test CA file. A test clears
  // trusted_ca_file to make the client use the system bundle instead.
  PostHogClientOptions OptionsFor(const LoopbackHttpsServer& server) const {
    PostHogClientOptions options;
    options.api_key = kApiKey;
    options.endpoint_override = server.Url();
    options.trusted_ca_file = ca_file_->path();
    return options;
  }

  // Captures `count` events, sends them and stops the client.
  static void CaptureAndDeliver(PostHogTelemetry& client, int count) {
    for (int i = 0; i < count; ++i)
      client.Capture("loopback_event", {{"i", TelemetryValue::FromInt(i)}});
    // Flush, then Shutdown, so all sends have finished when the caller inspects the server.
    client.Flush();
    client.Shutdown();
  }

  // Declared first, so it is destroyed last, after the CA file and credentials.
  ScopedEnv env_;
  Credential ca_;
  std::unique_ptr<PemFile> ca_file_;
};

TEST_F(PostHogHttpsTest, PostsPendingEventsInBatchesOfAtMost250) {
  const Credential leaf = IssueCertificate("127.0.0.1", "IP:127.0.0.1", &ca_);
  // The first send is held in its handshake until 600 more events are pending, so that one
  // send task takes them all.
  Gate more_pending;
  LoopbackHttpsServer server(leaf, [&](int connection) {
    if (connection == 1) more_pending.Wait();
  });
  PostHogTelemetry client(OptionsFor(server));
  client.Capture("first_event", {});
  // Waiting for the first connection makes sure first_event is already inside a send before the
  // 600 are captured, so it goes out alone.
  server.WaitForConnections(1);
  for (int i = 0; i < 600; ++i)
    client.Capture("loopback_event", {{"i", TelemetryValue::FromInt(i)}});
  more_pending.Open();
  client.Flush();
  client.Shutdown();

  const std::vector<std::string> bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // Four POSTs: first_event alone, then the 600 split as 250, 250 and 100.
  const std::size_t expected_sizes[] = {1, 250, 250, 100};
  int next_index = 0;
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    const std::string& body = bodies[b];
    EXPECT_EQ(CountOf(body, "{\"event\":"), expected_sizes[b]) << "batch " << b;
    // rfind at position 0 checks that the body starts with this prefix: the API key, then the
    // opening of the batch array.
    EXPECT_EQ(body.rfind(std::string("{\"api_key\":\"") + kApiKey + "\",\"batch\":[{\"event\":", 0),
              0u);
    // The last 39 characters cover the end of the final event's properties, the 15 characters up
    // to the timestamp's opening quote, the 19-character timestamp plus Z, its closing quote, and
    // the closers of the event, array and object (15 + 20 + 1 + 3).
    EXPECT_TRUE(std::regex_match(body.substr(body.size() - 39),
                                 std::regex(R"(\},"timestamp":"[-0-9T:]{19}Z"\}\]\})")))
        << "batch " << b;
    EXPECT_EQ(CountOf(body, ",\"distinct_id\":\"" + GetDistinctId() + "\",\"properties\":{"),
              expected_sizes[b]);
    // Batch 0 holds first_event, which has no i property.
    if (b == 0) continue;
    // Capture order is kept across and within batches.
    for (std::size_t e = 0; e < expected_sizes[b]; ++e) {
      // The trailing comma stops a prefix from matching, so "i": 1, is not found inside "i": 10,
      // or "i": 100, and each value is matched exactly once.
      EXPECT_EQ(CountOf(body, "\"i\": " + std::to_string(next_index) + ","), 1u) << next_index;
      ++next_index;
    }
  }
  EXPECT_EQ(server.ContentTypes(), std::vector<std::string>(4, "application/json"));
}

TEST_F(PostHogHttpsTest, PostedEventHoldsItsPropertiesAsJson) {
  const Credential leaf = IssueCertificate("127.0.0.1", "IP:127.0.0.1", &ca_);
  LoopbackHttpsServer server(leaf);
  PostHogTelemetry client(OptionsFor(server));
  client.SetProductInfo("kavo_nox", "2026.08.30", "oss");
  client.Capture("server_started", {{"quack_enabled", TelemetryValue::FromBool(true)},
                                    {"note", TelemetryValue::FromString("tab\there \"quoted\"")}});
  client.Flush();
  client.Shutdown();

  const std::vector<std::string> bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  // String values are expected JSON-escaped (a tab as \t, quotes as \"), while booleans and
  // integers appear unquoted.
  const std::string expected_parts[] = {
      "{\"event\":\"server_started\",\"distinct_id\":\"" + GetDistinctId() + "\",\"properties\":{",
      "\"note\": \"tab\\there \\\"quoted\\\"\"",
      "\"product\": \"kavo_nox\"",
      "\"product_version\": \"2026.08.30\"",
      "\"quack_enabled\": true",
      "\"telemetry_schema\": 2",
      "\"$session_id\": \"" + GetSessionId() + "\"",
  };
  for (const std::string& part : expected_parts)
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  EXPECT_TRUE(std::regex_search(
      body, std::regex(R"(\},"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\]\}$)")))
      << body;
}

TEST_F(PostHogHttpsTest, RejectedCertificatesLetNothingThrough) {
  const Credential other_ca = IssueCertificate("other CA", "", nullptr);
  struct Case {
    const char* name;
    Credential leaf;
    bool trust_test_ca;
  };
  Case cases[] = {
      {"certificate for another host", IssueCertificate("wrong.example", "DNS:wrong.example", &ca_),
       true},
      {"certificate from an untrusted CA", IssueCertificate("127.0.0.1", "IP:127.0.0.1", &other_ca),
       true},
      {"test CA against the system bundle", IssueCertificate("127.0.0.1", "IP:127.0.0.1", &ca_),
       false},
  };
  // Each case gets its own server and client. The server counts one client hello, the client
  // refuses the handshake, and so no body arrives.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpsServer server(c.leaf);
    PostHogClientOptions options = OptionsFor(server);
    // With the CA file cleared, the client checks the certificate against the system bundle, which
    // does not hold the per-test CA.
    if (!c.trust_test_ca) options.trusted_ca_file.clear();
    PostHogTelemetry client(options);
    CaptureAndDeliver(client, 1);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_TRUE(server.Bodies().empty());
  }
}

TEST_F(PostHogHttpsTest, NothingIsSentWithoutKeyOrValidEndpointOrWhileOptedOut) {
  const Credential leaf = IssueCertificate("127.0.0.1", "IP:127.0.0.1", &ca_);
  struct Case {
    const char* name;
    std::string api_key;
    std::string endpoint_suffix;  // appended to the server's URL
    std::string scheme;           // replaces "https" when not empty
    const char* disable_value;    // LUMETRA_DISABLE_TELEMETRY, when not null
  };
  const Case cases[] = {
      {"empty API key", "", "", "", nullptr},
      {"endpoint with a path", kApiKey, "/batch", "", nullptr},
      {"plain HTTP endpoint", kApiKey, "", "http", nullptr},
      {"LUMETRA_DISABLE_TELEMETRY=true", kApiKey, "", "", "true"},
      {"LUMETRA_DISABLE_TELEMETRY=1", kApiKey, "", "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This per-case ScopedEnv is declared before the server and the client, so it restores the
    // variable only after both are gone.
    ScopedEnv opt_out;
    if (c.disable_value != nullptr) opt_out.Set("LUMETRA_DISABLE_TELEMETRY", c.disable_value);
    LoopbackHttpsServer server(leaf);
    PostHogClientOptions options = OptionsFor(server);
    options.api_key = c.api_key;
    options.endpoint_override = server.Url() + c.endpoint_suffix;
    if (!c.scheme.empty()) options.endpoint_override.replace(0, 5, c.scheme);
    PostHogTelemetry client(options);
    CaptureAndDeliver(client, 2);
    // Zero connections, not just zero bodies: these cases must stop before any TLS handshake
    // begins.
    EXPECT_EQ(server.Connections(), 0);
  }
}

TEST_F(PostHogHttpsTest, NothingIsSentAfterShutdown) {
  const Credential leaf = IssueCertificate("127.0.0.1", "IP:127.0.0.1", &ca_);
  LoopbackHttpsServer server(leaf);
  PostHogTelemetry client(OptionsFor(server));
  // Shutdown comes first, so the later captures, group identify and flushes must open no
  // connection.
  client.Shutdown();
  CaptureAndDeliver(client, 2);
  client.GroupIdentify("deployment", "d", {});
  client.Flush();
  EXPECT_EQ(server.Connections(), 0);
}

TEST(SystemCaBundlePath, NamesAFileOfPemCertificates) {
  const std::string path = platform::SystemCaBundlePath();
  // Skips rather than fails when SystemCaBundlePath returns an empty path.
  if (path.empty()) GTEST_SKIP() << "this system keeps no CA bundle in a known place";
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << path;
}

}  // namespace
}  // namespace kavo_nox
