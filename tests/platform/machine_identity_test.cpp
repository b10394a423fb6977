/*
 * Tests how the machine identifier and the network hardware addresses are read. The fixture makes
 * a private temporary directory for each test, writes numbered files into it (or hands out a path
 * it never writes, to stand for a missing file), and removes the directory afterwards. A table of
 * file lists is given to ReadMachineIdFrom, which must return the first usable id without its line
 * end. Two more tests check the library's readers against the running system: ReadMachineId
 * against ReadMachineIdFrom over kMachineIdFiles, and ReadNetworkMacAddresses against what
 * /proc/net/dev and /sys/class/net list.
 */
#include "platform/machine_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace kavo_nox::platform {
namespace {

namespace fs = std::filesystem;

class MachineIdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char name[] = "/tmp/kavo-machine-id-XXXXXX";
    // An ASSERT in SetUp ends the test here, so no file is ever written into an unset directory.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `content` to a new file and returns its path; a null content gives a missing file.
  std::string File(const char* content, std::size_t size) {
    // The counter makes every path within one test distinct (id1, id2, ...), so cases in one table
    // never share a file; Missing uses up a number too, so its path names nothing.
    const std::string path = (dir_ / ("id" + std::to_string(++files_))).string();
    if (content != nullptr)
      std::ofstream(path, std::ios::binary).write(content, static_cast<std::streamsize>(size));
    return path;
  }
  std::string File(const std::string& content) { return File(content.data(), content.size()); }
  std::string Missing() { return File(nullptr, 0); }

  fs::path dir_;
  int files_ = 0;
};

TEST_F(MachineIdFiles, GiveTheFirstUsableIdWithoutItsLineEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string expected;
  };
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  // Every file is written while the table is built, before any case is read. The expected values
  // set the rules: "\n" and "\r\n" are cut, and empty, newline-only and "uninitialized" files pass
  // to the next one. A NUL ends the id, at most 256 bytes are kept, and no usable file gives "".
  const Case cases[] = {
      {"trailing newline", {File(id + "\n"), File("second\n")}, id},
      {"no line end", {File(id)}, id},
      {"CR LF", {File(id + "\r\n")}, id},
      {"empty first file", {File(""), File("second\n")}, "second"},
      {"newline only", {File("\n"), File("second\n")}, "second"},
      {"uninitialized first file", {File("uninitialized\n"), File("second\n")}, "second"},
      {"missing first file", {Missing(), File("second\n")}, "second"},
      {"no usable file", {Missing(), File("uninitialized\n")}, ""},
      {"no file at all", {}, ""},
      {"NUL inside", {File(std::string("ab\0cd\n", 6))}, "ab"},
      {"longer than 256 bytes", {File(std::string(300, 'f'))}, std::string(256, 'f')},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadMachineIdFrom(c.paths), c.expected) << c.name;
}

TEST(ReadMachineId, ReadsTheSystemFilesInOrder) {
  // Only the first two entries are compared, so the test holds whatever those files hold on the
  // machine, even when they are absent.
  EXPECT_EQ(ReadMachineId(), ReadMachineIdFrom({kMachineIdFiles[0], kMachineIdFiles[1]}));
}

// The kernel lists the same interfaces: their names in /proc/net/dev (which, unlike
// /sys/class/net, shows the interfaces of the process's own network namespace), their types and
// addresses under /sys/class/net.
TEST(ReadNetworkMacAddresses, MatchesTheAddressesTheKernelListsForEveryInterfaceButLoopback) {
  constexpr const char* kLoopbackType = "772";  // ARPHRD_LOOPBACK
  std::multiset<std::string> expected;
  std::ifstream devices("/proc/net/dev");
  std::string line;
  while (std::getline(devices, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    // Names are padded with leading spaces; for "  eth0: 123 ..." first is 2 and colon is 6, so
    // the name is "eth0".
    const size_t first = line.find_first_not_of(' ');
    const fs::path entry = fs::path("/sys/class/net") / line.substr(first, colon - first);
    std::string type;
    std::string address;
    std::ifstream(entry / "type") >> type;
    std::ifstream(entry / "address") >> address;
    // A failed read leaves type or address empty; an interface with no address is skipped, as is
    // loopback.
    if (type == kLoopbackType || address.empty()) continue;
    expected.insert(address);
  }
  std::multiset<std::string> actual;
  for (const auto& bytes : ReadNetworkMacAddresses()) {
    std::string text;
    for (std::uint8_t byte : bytes) {
      char hex[4];
      // Each byte becomes two lowercase hex digits joined by colons, the form the address files
      // use; {0x02, 0x42, 0xac} gives "02:42:ac".
      std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>(byte));
      text += (text.empty() ? "" : ":") + std::string(hex);
    }
    if (!text.empty()) actual.insert(text);
  }
  // Multisets ignore order but count an address shared by two interfaces twice.
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace kavo_nox::platform
