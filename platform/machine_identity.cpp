/*
 * Reads the machine id by trying candidate files in order, and lists the link-layer addresses of
 * non-loopback interfaces from getifaddrs. Both functions catch every exception and return empty
 * results instead, so callers need only test for emptiness.
 */
#include "platform/machine_identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kavo_nox::platform {
namespace {

constexpr std::size_t kMaxMachineIdBytes = 256;
constexpr const char* kUninitializedMachineId = "uninitialized";

std::string ReadMachineIdFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The buffer is sized to the cap first and then cut to gcount. A 33-byte file therefore keeps 33
  // bytes before the NUL cut and the line-end cut.
  std::string text(kMaxMachineIdBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The check comes after trimming, so "uninitialized" followed by a newline is skipped as well.
  if (text == kUninitializedMachineId) return {};
  return text;
}

}  // namespace

std::string ReadMachineIdFrom(const std::vector<std::string>& paths) {
  try {
    for (const auto& path : paths) {
      std::string id = ReadMachineIdFile(path);
      if (!id.empty()) return id;
    }
  } catch (...) {
  }
  return {};
}

std::string ReadMachineId() {
  return ReadMachineIdFrom(
      std::vector<std::string>(std::begin(kMachineIdFiles), std::end(kMachineIdFiles)));
}

std::vector<std::vector<std::uint8_t>> ReadNetworkMacAddresses() {
  std::vector<std::vector<std::uint8_t>> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  try {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
      if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // The length the kernel reports is capped at the size of sll_addr, so the copy never reads
      // past the field.
      std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
      addresses.emplace_back(link->sll_addr, link->sll_addr + length);
    }
  } catch (...) {
    // An allocation failure drops every address gathered so far instead of returning part of the
    // list. The list is still freed below.
    addresses.clear();
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace kavo_nox::platform
