/*
 * Computes the installation's pseudonymous id. The session id, the smallest hardware address and
 * the machine id are read, and DeriveDistinctId hashes the first non-blank of machine id, address
 * and session id together with the build's salt. The identity and the session id are
 * function-local statics, so each is made once and shared by all threads.
 */
#include "telemetry/telemetry_identity.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "kavo_build_settings.h"
#include "platform/machine_identity.h"

namespace kavo_nox {
namespace {

constexpr const char* kBlankMacAddress = "00:00:00:00:00:00";
constexpr const char* kCiMarkers[] = {"CI",          "GITHUB_ACTIONS",   "GITLAB_CI", "BUILDKITE",
                                      "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD",  "CIRCLECI"};

std::string MakeSessionId() {
  std::random_device source;
  std::mt19937_64 generator(static_cast<std::uint32_t>(source()));
  std::uint64_t a = generator();
  std::uint64_t b = generator();
  char text[40];
  // Two 64-bit draws fill the 8-4-4-4-12 layout. a gives the first 16 hex digits; the top 16 bits
  // of b give the next 4, and its low 48 bits give the last 12. The 40-byte buffer holds the 36
  // characters and the terminator.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace

const TelemetryIdentity& GetTelemetryIdentity() {
  static const TelemetryIdentity identity = ComputeTelemetryIdentity();
  return identity;
}

std::string GetDistinctId() { return GetTelemetryIdentity().distinct_id; }

TelemetryIdentity ComputeTelemetryIdentity() {
  // Read even when a hardware id wins, so the ephemeral fallback uses the same id that
  // GetSessionId returns.
  std::string session_id = GetSessionId();
  std::string mac = GetPrimaryMacAddress();
  std::string machine_id = platform::ReadMachineId();
  return DeriveDistinctId(machine_id, mac, session_id);
}

std::string GetSessionId() {
  static const std::string session_id = MakeSessionId();
  return session_id;
}

std::string GetPrimaryMacAddress() {
  try {
    return ReadPrimaryMacAddress();
  } catch (...) {
    // This value is blank, so DeriveDistinctId falls through to the session id.
    return kBlankMacAddress;
  }
}

std::string ReadPrimaryMacAddress() {
  return PickPrimaryMacAddress(platform::ReadNetworkMacAddresses());
}

std::string PickPrimaryMacAddress(const std::vector<std::vector<std::uint8_t>>& addresses) {
  std::vector<std::string> candidates;
  for (const auto& address : addresses) {
    std::string text;
    for (std::uint8_t byte : address) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>(byte));
      if (!text.empty()) text += '-';
      text += hex;
    }
    // An all-zero address ("00-00-...") and an empty one are dropped here.
    if (text.find_first_not_of("0-") != std::string::npos) candidates.push_back(std::move(text));
  }
  if (candidates.empty()) return {};
  // Fixed-width lower-case hex compares like the bytes for equal lengths, so the choice does not
  // depend on the order of the interfaces.
  return *std::min_element(candidates.begin(), candidates.end());
}

bool IsBlankHardwareId(std::string_view id) {
  // An empty id gives npos and so counts as blank.
  return id.find_first_not_of("0:-") == std::string_view::npos;
}

TelemetryIdentity DeriveDistinctId(const std::string& machine_id, const std::string& mac,
                                   const std::string& session_id) {
  // The labels in the hashed text keep the three sources apart, so equal text from two sources
  // gives different ids.
  const std::string salt = build::kTelemetryIdSalt;
  if (!IsBlankHardwareId(machine_id)) {
    return {Sha256Hex(salt + ":machine_id:" + machine_id), "machine_id"};
  }
  if (!IsBlankHardwareId(mac)) return {Sha256Hex(salt + ":mac:" + mac), "mac"};
  return {Sha256Hex(salt + ":ephemeral:" + session_id), "ephemeral"};
}

bool IsRunningInCi() noexcept {
  for (const char* name : kCiMarkers) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0) continue;
    return true;
  }
  return false;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // OpenSSL's one-shot SHA256 over the raw bytes.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    char pair[4];
    std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(byte));
    hex += pair;
  }
  return hex;
}

}  // namespace kavo_nox
