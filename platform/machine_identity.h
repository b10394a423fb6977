// The machine's own identifiers, read from the operating system: the stable machine id and the
// hardware addresses of the network interfaces. The telemetry identity is derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavo_nox::platform {

// The files that hold the machine id, in the order they are tried.
inline constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The first machine id found in `paths`, tried in order: at most the first 256 bytes of the
// file, cut at the first NUL byte, without its trailing line end. A file that is missing,
// unreadable, empty or holds "uninitialized" (systemd's value before the first boot completes)
// is skipped. Returns the empty text when no file gives an id. Never throws.
std::string ReadMachineIdFrom(const std::vector<std::string>& paths);

// ReadMachineIdFrom with kMachineIdFiles.
std::string ReadMachineId();

// The hardware addresses of the network interfaces other than loopback, one byte sequence per
// interface, in the order the system lists them (all-zero addresses included). Empty when the
// list cannot be read. Never throws.
std::vector<std::vector<std::uint8_t>> ReadNetworkMacAddresses();

}  // namespace kavo_nox::platform
