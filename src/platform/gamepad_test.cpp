/*
 * Checks the request records byte by byte, then runs Client against a fake bus that tracks which
 * serials are held. The fixture owns the set of serials and the request log, and the bus only
 * points to them, so both can still be inspected after the client has destroyed its bus.
 */
#include <set>

#include <gtest/gtest.h>

#include "platform/gamepad.h"

namespace hp::platform::vigem {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ViGEmRecords, LittleEndianLayouts) {
  EXPECT_EQ(checkVersionRequest(), (Bytes{8, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(plugInRequest(2), (Bytes{16, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}));
  EXPECT_EQ(waitReadyRequest(3), (Bytes{8, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(unplugRequest(16), (Bytes{8, 0, 0, 0, 16, 0, 0, 0}));
  // The values show byte order and sign: A with Up is 0x1001 and is sent as 01 10, and -2 is
  // 0xFFFE and is sent as FE FF.
  PadState s{pad::A | pad::Up, 255, 1, -32768, 32767, -2, 256};
  EXPECT_EQ(reportRequest(1, s), (Bytes{20, 0, 0, 0, 1, 0, 0, 0,  // size, serial
                                        0x01, 0x10, 255, 1,       // buttons, triggers
                                        0x00, 0x80, 0xFF, 0x7F,   // LX, LY
                                        0xFE, 0xFF, 0x00, 0x01}));  // RX, RY
}

// Behaves as the bus driver does: a serial is refused while some controller holds it.
struct DriverBus : Bus {
  std::set<std::uint32_t>* taken;
  std::vector<std::pair<std::uint32_t, Bytes>>* log;
  bool refuseVersion = false;

  Result<void> control(std::uint32_t code, std::span<const std::uint8_t> in) override {
    log->emplace_back(code, Bytes(in.begin(), in.end()));
    // The serial follows the four size bytes, and its low two bytes are enough for 1 to 16. In a
    // version request the same place holds the version, which that case doesn't use.
    const std::uint32_t serial = in.size() >= 8 ? in[4] | (in[5] << 8) : 0;
    switch (code) {
      case IOCTL_CHECK_VERSION:
        if (refuseVersion) return fail("The request is not supported.");
        return ok();
      case IOCTL_PLUGIN_TARGET:
        // insert reports false in second when the serial is already in the set, which becomes the
        // refusal that makes Client try the next one.
        if (!taken->insert(serial).second) return fail("The parameter is incorrect.");
        return ok();
      case IOCTL_UNPLUG_TARGET: taken->erase(serial); return ok();
      case IOCTL_XUSB_SUBMIT_REPORT:
        if (!taken->count(serial)) return fail("The device is not connected.");
        return ok();
      default: return ok();
    }
  }
};

// gtest builds a new fixture for each test, so serials and log start empty.
struct ViGEmClient : ::testing::Test {
  std::set<std::uint32_t> taken;
  std::vector<std::pair<std::uint32_t, Bytes>> log;
  std::unique_ptr<Bus> bus(bool refuseVersion = false) {
    auto b = std::make_unique<DriverBus>();
    b->taken = &taken;
    b->log = &log;
    b->refuseVersion = refuseVersion;
    return b;
  }
};

TEST_F(ViGEmClient, PlugsFirstFreeSerialPerPadAndUnplugsAllOnClose) {
  taken = {1};  // another program's controller
  {
    auto c = Client::open(bus());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->report(0, PadState{}));
    ASSERT_TRUE((*c)->report(1, PadState{}));
    ASSERT_TRUE((*c)->report(0, PadState{pad::B}));  // keeps its controller
    // Asking again for a plugged pad returns the stored serial without a request, which is why
    // these two calls leave no trace in the codes below.
    EXPECT_EQ(*(*c)->plug(0), 2u);
    EXPECT_EQ(*(*c)->plug(1), 3u);
    EXPECT_EQ(taken, (std::set<std::uint32_t>{1, 2, 3}));
  }
  // Leaving the block destroyed the client, and its destructor sent the unplug requests.
  EXPECT_EQ(taken, (std::set<std::uint32_t>{1}));  // ours unplugged, the other left alone

  std::vector<std::uint32_t> codes;
  for (auto& [code, bytes] : log) codes.push_back(code);
  // Pad 0 is refused serial 1 and gets 2; pad 1 is refused 1 and 2 and gets 3. That gives two and
  // then three plug-in requests.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{
                       IOCTL_CHECK_VERSION,
                       IOCTL_PLUGIN_TARGET, IOCTL_PLUGIN_TARGET, IOCTL_WAIT_DEVICE_READY, IOCTL_XUSB_SUBMIT_REPORT,
                       IOCTL_PLUGIN_TARGET, IOCTL_PLUGIN_TARGET, IOCTL_PLUGIN_TARGET, IOCTL_WAIT_DEVICE_READY,
                       IOCTL_XUSB_SUBMIT_REPORT,
                       IOCTL_XUSB_SUBMIT_REPORT,
                       IOCTL_UNPLUG_TARGET, IOCTL_UNPLUG_TARGET}));
  // Counting from 0, entry 10 is the second report of pad 0, and entry 7 is the plug-in request
  // that succeeded for pad 1.
  EXPECT_EQ(log[10].second, reportRequest(2, PadState{pad::B}));
  EXPECT_EQ(log[7].second, plugInRequest(3));
}

TEST_F(ViGEmClient, Failures) {
  auto refused = Client::open(bus(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the controller driver is an incompatible version: The request is not supported.");

  // With all 16 serials held, the client still opens, and the failure appears only at the first
  // report.
  for (std::uint32_t s = 1; s <= 16; ++s) taken.insert(s);
  auto c = Client::open(bus());
  ASSERT_TRUE(c);
  auto r = (*c)->report(0, PadState{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't add a virtual controller");
}

}  // namespace
}  // namespace hp::platform::vigem
