// The pseudonymous identity of this installation: a salted SHA-256 digest of the most stable
// machine identifier that can be read (the machine id, else the smallest network hardware
// address, else a per-process session id), made once per process. Also the session id, the CI
// flag and the hex digest used for ids and for the account group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_nox {

struct TelemetryIdentity {
  std::string distinct_id;      // 64 lower-case hex digits
  std::string identity_source;  // "machine_id", "mac" or "ephemeral"
};

// The process's identity; the first call computes it (thread-safe), later calls return the
// same record.
const TelemetryIdentity& GetTelemetryIdentity();

// A copy of GetTelemetryIdentity().distinct_id.
std::string GetDistinctId();

// Reads the machine id and the hardware addresses and derives the identity from them.
TelemetryIdentity ComputeTelemetryIdentity();

// The process's session id: 36 characters, 32 lower-case hex digits grouped 8-4-4-4-12 by "-".
// Made at the first call (thread-safe) from a generator seeded by the system's random source.
std::string GetSessionId();

// ReadPrimaryMacAddress, or "00:00:00:00:00:00" (itself blank) when reading throws.
std::string GetPrimaryMacAddress();

// PickPrimaryMacAddress of the network interfaces' addresses.
std::string ReadPrimaryMacAddress();

// Each address as lower-case hex bytes joined by "-" (00-1a-2b-3c-4d-5e); of those that hold a
// character other than "0" and "-", the smallest in byte order; empty when there is none.
std::string PickPrimaryMacAddress(const std::vector<std::vector<std::uint8_t>>& addresses);

// True when `id` is empty or consists only of the characters "0", ":" and "-".
bool IsBlankHardwareId(std::string_view id);

// The identity from machine id `machine_id`, hardware address `mac` and session id `session_id`,
// with the build's salt S: Sha256Hex(S + ":machine_id:" + machine_id) when the machine id is not
// blank, else Sha256Hex(S + ":mac:" + mac) when the address is not blank, else
// Sha256Hex(S + ":ephemeral:" + session_id).
TelemetryIdentity DeriveDistinctId(const std::string& machine_id, const std::string& mac,
                                   const std::string& session_id);

// True when one of CI, GITHUB_ACTIONS, GITLAB_CI, BUILDKITE, JENKINS_URL, TEAMCITY_VERSION,
// TF_BUILD, CIRCLECI is set, not empty and not exactly "false" or "0".
bool IsRunningInCi() noexcept;

// The SHA-256 digest of the bytes of `text` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);

}  // namespace kavo_nox
