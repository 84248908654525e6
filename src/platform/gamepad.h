#pragma once
// Virtual Xbox 360 controllers: one per browser gamepad, plugged in on its first state and
// unplugged when the owner is destroyed.
//
// On Windows the controllers come from the ViGEmBus bus driver, spoken to through fixed
// little-endian device-control records (built and sequenced here, portably); on Linux from
// uinput.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::platform {

// An Xbox 360 controller report. Y axes are positive up.
struct PadState {
  std::uint16_t Buttons = 0;
  std::uint8_t LT = 0, RT = 0;
  std::int16_t LX = 0, LY = 0, RX = 0, RY = 0;
  bool operator==(const PadState&) const = default;
};

namespace pad {
inline constexpr std::uint16_t Up = 0x0001, Down = 0x0002, Left = 0x0004, Right = 0x0008;
inline constexpr std::uint16_t Start = 0x0010, Back = 0x0020, LeftThumb = 0x0040, RightThumb = 0x0080;
inline constexpr std::uint16_t LeftShoulder = 0x0100, RightShoulder = 0x0200, Guide = 0x0400;
inline constexpr std::uint16_t A = 0x1000, B = 0x2000, X = 0x4000, Y = 0x8000;
}  // namespace pad

class VirtualPads {
 public:
  // Unplugs every controller this object plugged in.
  virtual ~VirtualPads() = default;
  // Plugs in a controller for `index` on its first report, then sends the state to it.
  virtual Result<void> report(int index, const PadState& state) = 0;
};

// Opens the controller driver. Its error says what is missing.
Result<std::unique_ptr<VirtualPads>> OpenVirtualPads();
// Whether the controller driver is there to be opened.
bool ControllerDriverPresent();
// The driver's name, for messages: "ViGEmBus", "uinput".
std::string_view ControllerDriverName();

// ---- ViGEmBus client -----------------------------------------------------------------------
namespace vigem {

inline constexpr std::uint32_t IOCTL_PLUGIN_TARGET = 0x2AA004;
inline constexpr std::uint32_t IOCTL_UNPLUG_TARGET = 0x2AA008;
inline constexpr std::uint32_t IOCTL_CHECK_VERSION = 0x2AA00C;
inline constexpr std::uint32_t IOCTL_WAIT_DEVICE_READY = 0x2AA010;
inline constexpr std::uint32_t IOCTL_XUSB_SUBMIT_REPORT = 0x2AA808;

inline constexpr int kMaxSerial = 16;

std::vector<std::uint8_t> checkVersionRequest();
std::vector<std::uint8_t> plugInRequest(std::uint32_t serial);
std::vector<std::uint8_t> waitReadyRequest(std::uint32_t serial);
std::vector<std::uint8_t> reportRequest(std::uint32_t serial, const PadState& state);
std::vector<std::uint8_t> unplugRequest(std::uint32_t serial);

// The opened driver interface: one synchronous, buffered, input-only request at a time.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual Result<void> control(std::uint32_t code, std::span<const std::uint8_t> input) = 0;
};

class Client final : public VirtualPads {
 public:
  // Checks the protocol version: "the controller driver is an incompatible version: %w".
  static Result<std::unique_ptr<Client>> open(std::unique_ptr<Bus> bus);
  ~Client() override;

  // The serial of the controller for `index`, plugging one in with the first free serial
  // (1..16) when it has none: "couldn't add a virtual controller" when all are taken.
  Result<std::uint32_t> plug(int index);
  Result<void> report(int index, const PadState& state) override;

 private:
  explicit Client(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
  std::unique_ptr<Bus> bus_;
  std::map<int, std::uint32_t> serials_;
};

}  // namespace vigem
}  // namespace hp::platform
