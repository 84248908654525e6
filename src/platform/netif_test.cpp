// Addresses in their text form and the route to one, against the system's own calls.
#include <gtest/gtest.h>

#include "platform/netif.h"
#include "platform/route.h"

namespace hp::platform {
namespace {

TEST(IPAddressText, ParsesAndFormatsBothFamilies) {
  struct Case {
    const char* in;
    bool v6;
    const char* out;  // as formatted back
  };
  const Case good[] = {{"192.168.1.20", false, "192.168.1.20"},
                       {"0.0.0.0", false, "0.0.0.0"},
                       {"fe80::1", true, "fe80::1"},
                       {"::", true, "::"},
                       {"2001:DB8:0:0:0:0:0:1", true, "2001:db8::1"}};
  for (const auto& c : good) {
    auto a = ParseIPAddress(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->v6, c.v6) << c.in;
    EXPECT_EQ(FormatIPAddress(*a), c.out);
  }
  auto v4 = ParseIPAddress("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->bytes[0], 10);
  EXPECT_EQ(v4->bytes[3], 3);
  for (const char* bad : {"300.1.1.1", "example.com", "", "1.2.3", "fe80::1::2", "[::1]"})
    EXPECT_FALSE(ParseIPAddress(bad)) << bad;
}

TEST(SourceAddressToward, LoopbackLeavesFromLoopback) {
  auto v4 = SourceAddressToward(*ParseIPAddress("127.0.0.1"), 9);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(FormatIPAddress(*v4), "127.0.0.1");
  if (auto v6 = SourceAddressToward(*ParseIPAddress("::1"), 9)) {
    EXPECT_TRUE(v6->v6);
    EXPECT_EQ(FormatIPAddress(*v6), "::1");
  }
}

TEST(ListInterfaces, SomeInterfaceHasAnAddress) {
  const auto all = ListInterfaces();
  bool anyAddress = false;
  for (const auto& i : all) anyAddress = anyAddress || !i.addresses.empty();
  EXPECT_TRUE(anyAddress) << all.size() << " interfaces, none with an address";
}

}  // namespace
}  // namespace hp::platform
