#include "platform/tcp.h"

#include <gtest/gtest.h>

namespace hp::platform {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  };
  const Case good[] = {{":8770", "", 8770}, {"127.0.0.1:80", "127.0.0.1", 80}, {"[::1]:8443", "::1", 8443},
                       {"localhost:0", "localhost", 0}};
  for (const auto& c : good) {
    auto r = splitHostPort(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  // In order: no colon, empty port, port above 65535, colons left in an unbracketed host, no colon
  // after the bracket, and a port that is not a number.
  for (const char* bad : {"8770", ":", ":99999", "::1:80", "[::1]80", "host:x"}) EXPECT_FALSE(splitHostPort(bad)) << bad;
}

TEST(ListeningSocket, BindsReportsATakenPortAndFreesItWhenClosed) {
  auto a = ListeningSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_GT(a->port(), 0);
  EXPECT_EQ(a->boundHost(), "127.0.0.1");
  const std::string addr = "127.0.0.1:" + std::to_string(a->port());
  EXPECT_EQ(a->addr(), addr);

  // The first socket is still open here, so its port, chosen by the system and therefore not
  // hard-coded, is certain to be taken.
  auto taken = ListeningSocket::Listen(addr);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is(taken.error(), ErrPortInUse));
  EXPECT_EQ(taken.error().message(), "port in use: " + addr);

  // A moved-from socket closes nothing; the last owner frees the port.
  ListeningSocket moved = std::move(*a);
  { ListeningSocket gone = std::move(moved); }
  auto again = ListeningSocket::Listen(addr);
  EXPECT_TRUE(again) << (again ? "" : again.error().message());

  // A missing port is an error, unlike port 0, which asks for a free one.
  EXPECT_FALSE(ListeningSocket::Listen("127.0.0.1"));
}

TEST(ListeningSocket, ReportsAnIPv6AddressInBrackets) {
  auto a = ListeningSocket::Listen("[::1]:0");
  if (!a) GTEST_SKIP() << "no IPv6 loopback here: " << a.error().message();
  ASSERT_GT(a->port(), 0);
  EXPECT_EQ(a->boundHost(), "::1");
  EXPECT_EQ(a->addr(), "[::1]:" + std::to_string(a->port()));
}

}  // namespace
}  // namespace hp::platform
