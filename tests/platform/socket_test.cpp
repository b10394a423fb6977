#include "platform/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kavo_nox::platform {
namespace {

TEST(SendAllGathered, SendsEveryPartInOrderWhateverTheirNumberAndSizes) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  TcpSocket sender(ends[0]);
  // More parts than one system call takes, empty ones among them, and parts large enough that
  // the receiver must read before the sender can go on (partial sends).
  std::vector<std::string> owned;
  for (int i = 0; i < 3000; ++i)
    owned.push_back(std::string(i % 7 == 0 ? 0 : i % 13 + 1, 'a' + i % 26));
  owned[1500] = std::string(3 << 20, 'X');
  std::vector<std::string_view> parts(owned.begin(), owned.end());
  std::string expected;
  for (const std::string& part : owned) expected += part;

  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(ends[1], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_FALSE(SendAllGathered(sender, parts).has_value());
  sender.Close();
  reader.join();
  ::close(ends[1]);
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace kavo_nox::platform
