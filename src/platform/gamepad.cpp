/*
 * Builds the driver's requests as byte records and sends them through a Bus in the order it needs:
 * version check, plug in, wait until ready, reports, unplug. Client maps a pad index to the serial
 * it obtained, and report goes through plug, so the first state creates the controller and later
 * ones reuse it.
 */
#include "platform/gamepad.h"

namespace hp::platform::vigem {
namespace {

// Appends integers low byte first, whatever the host's byte order. The record size given to the
// constructor becomes the first four bytes and counts them too: size 8 leaves room for one more
// u32.
class Writer {
 public:
  explicit Writer(std::uint32_t size) { u32(size); }
  Writer& u8(std::uint8_t v) { b_.push_back(v); return *this; }
  Writer& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Writer& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Writer& i16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
  // Moves the buffer out, so it is called last and once per Writer.
  std::vector<std::uint8_t> bytes() { return std::move(b_); }

 private:
  std::vector<std::uint8_t> b_;
};

constexpr std::uint32_t kTargetXbox360Wired = 0;
constexpr std::uint16_t kVendorMicrosoft = 0x045E, kProductXbox360 = 0x028E;

}  // namespace

std::vector<std::uint8_t> checkVersionRequest() { return Writer(8).u32(1).bytes(); }

std::vector<std::uint8_t> plugInRequest(std::uint32_t serial) {
  return Writer(16).u32(serial).u32(kTargetXbox360Wired).u16(kVendorMicrosoft).u16(kProductXbox360).bytes();
}

std::vector<std::uint8_t> waitReadyRequest(std::uint32_t serial) { return Writer(8).u32(serial).bytes(); }

std::vector<std::uint8_t> reportRequest(std::uint32_t serial, const PadState& s) {
  // The last twelve bytes are an XINPUT_GAMEPAD, taken from the browser's state unchanged.
  return Writer(20).u32(serial).u16(s.Buttons).u8(s.LT).u8(s.RT).i16(s.LX).i16(s.LY).i16(s.RX).i16(s.RY).bytes();
}

std::vector<std::uint8_t> unplugRequest(std::uint32_t serial) { return Writer(8).u32(serial).bytes(); }

Result<std::unique_ptr<Client>> Client::open(std::unique_ptr<Bus> bus) {
  if (auto r = bus->control(IOCTL_CHECK_VERSION, checkVersionRequest()); !r)
    return wrap(r.error(), "the controller driver is an incompatible version");
  return std::unique_ptr<Client>(new Client(std::move(bus)));
}

Client::~Client() {
  // The bus is a member and is destroyed after this body, so it is still open here. Errors are
  // dropped because a destructor can't return them.
  for (auto [index, serial] : serials_) (void)bus_->control(IOCTL_UNPLUG_TARGET, unplugRequest(serial));
}

Result<std::uint32_t> Client::plug(int index) {
  if (auto it = serials_.find(index); it != serials_.end()) return it->second;
  for (std::uint32_t serial = 1; serial <= kMaxSerial; ++serial) {
    // The driver refuses a serial another program (or another of our pads) holds.
    if (!bus_->control(IOCTL_PLUGIN_TARGET, plugInRequest(serial))) continue;
    (void)bus_->control(IOCTL_WAIT_DEVICE_READY, waitReadyRequest(serial));
    // Recorded whatever the wait returned, so the destructor unplugs this controller too.
    serials_[index] = serial;
    return serial;
  }
  return fail("couldn't add a virtual controller");
}

Result<void> Client::report(int index, const PadState& state) {
  HP_TRY(auto serial, plug(index));
  return bus_->control(IOCTL_XUSB_SUBMIT_REPORT, reportRequest(serial, state));
}

}  // namespace hp::platform::vigem
