/*
 * Presents virtual game controllers to the system through the kernel's uinput device. A pad is
 * plugged in by the first report for its index, and a report is turned into a full list of input
 * events that are written to that pad's descriptor. The same event list tells the setup code which
 * buttons to declare, so the two stay in step. Pads stay plugged in until the object that holds
 * them is destroyed.
 */
#include "platform/linux/gamepad_linux.h"
#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace hp::platform {
namespace linuxpad {
namespace {

// The kernel's header gives BTN_X the same code as BTN_NORTH and BTN_Y the same as BTN_WEST, so X
// and Y are paired by letter here.
constexpr std::pair<std::uint16_t, std::uint16_t> kButtons[] = {
    {pad::A, BTN_SOUTH},          {pad::B, BTN_EAST},           {pad::X, BTN_NORTH},
    {pad::Y, BTN_WEST},           {pad::LeftShoulder, BTN_TL},  {pad::RightShoulder, BTN_TR},
    {pad::Back, BTN_SELECT},      {pad::Start, BTN_START},      {pad::Guide, BTN_MODE},
    {pad::LeftThumb, BTN_THUMBL}, {pad::RightThumb, BTN_THUMBR},
};

// Flipping the bits maps +32767 to -32768 and back without overflow, as the kernel's
// own Xbox 360 driver does.
std::int32_t flipY(std::int16_t v) { return static_cast<std::int16_t>(~v); }

}  // namespace

// Lists the whole state and not just what changed, so no earlier state is needed; the kernel drops
// values that repeat. SYN_REPORT must come last, as it marks the events before it as one update.
std::vector<PadEvent> padEvents(const PadState& s) {
  std::vector<PadEvent> out;
  for (auto [bit, code] : kButtons) out.push_back({EV_KEY, code, (s.Buttons & bit) ? 1 : 0});
  // Left alone gives -1, Right alone 1, and both together cancel to 0.
  const auto hat = [&](std::uint16_t minus, std::uint16_t plus) {
    return ((s.Buttons & plus) ? 1 : 0) - ((s.Buttons & minus) ? 1 : 0);
  };
  out.push_back({EV_ABS, ABS_X, s.LX});
  // A centred stick's 0 becomes -1 here, well inside the flat zone of 128 that create() declares.
  out.push_back({EV_ABS, ABS_Y, flipY(s.LY)});
  out.push_back({EV_ABS, ABS_RX, s.RX});
  out.push_back({EV_ABS, ABS_RY, flipY(s.RY)});
  out.push_back({EV_ABS, ABS_Z, s.LT});
  out.push_back({EV_ABS, ABS_RZ, s.RT});
  out.push_back({EV_ABS, ABS_HAT0X, hat(pad::Left, pad::Right)});
  out.push_back({EV_ABS, ABS_HAT0Y, hat(pad::Up, pad::Down)});
  out.push_back({EV_SYN, SYN_REPORT, 0});
  return out;
}

}  // namespace linuxpad

namespace {

constexpr const char* kUinput = "/dev/uinput";

Result<UniqueFd> openUinput() {
  UniqueFd fd(::open(kUinput, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errnoError(fmt::format("the uinput controller driver isn't available: open {}", kUinput), errno));
  return fd;
}

Result<void> ctl(int fd, unsigned long req, unsigned long arg, const char* what) {
  if (::ioctl(fd, req, arg) < 0) return fail(errnoError(fmt::format("set up a virtual controller: {}", what), errno));
  return ok();
}

// One uinput device: destroyed (unplugged) with the object.
class UinputPad {
 public:
  // Event types, buttons, axes and identity all have to be declared before UI_DEV_CREATE, which
  // makes the device appear. A failure on the way returns early, and the descriptor closes with
  // its UniqueFd.
  static Result<UinputPad> create() {
    HP_TRY(UniqueFd fd, openUinput());
    const int f = fd.get();
    HP_CHECK(ctl(f, UI_SET_EVBIT, EV_KEY, "keys"));
    HP_CHECK(ctl(f, UI_SET_EVBIT, EV_ABS, "axes"));
    // An empty state still lists every button, with value 0, so it serves as the list of codes to
    // declare.
    for (auto e : linuxpad::padEvents({}))
      if (e.type == EV_KEY) HP_CHECK(ctl(f, UI_SET_KEYBIT, e.code, "button"));
    const auto axis = [&](std::uint16_t code, int min, int max, int fuzz, int flat) -> Result<void> {
      uinput_abs_setup a{};
      a.code = code;
      a.absinfo.minimum = min;
      a.absinfo.maximum = max;
      a.absinfo.fuzz = fuzz;
      a.absinfo.flat = flat;
      if (::ioctl(f, UI_ABS_SETUP, &a) < 0) return fail(errnoError("set up a virtual controller: axis", errno));
      return ok();
    };
    for (auto code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) HP_CHECK(axis(code, -32768, 32767, 16, 128));
    for (auto code : {ABS_Z, ABS_RZ}) HP_CHECK(axis(code, 0, 255, 0, 0));
    for (auto code : {ABS_HAT0X, ABS_HAT0Y}) HP_CHECK(axis(code, -1, 1, 0, 0));
    uinput_setup setup{};
    setup.id = {BUS_USB, 0x045E, 0x028E, 0x0110};
    // The struct starts zeroed and the copy stops one byte short of the field, so the name stays
    // terminated.
    std::strncpy(setup.name, "Microsoft X-Box 360 pad", UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(f, UI_DEV_SETUP, &setup) < 0) return fail(errnoError("set up a virtual controller", errno));
    if (::ioctl(f, UI_DEV_CREATE) < 0) return fail(errnoError("couldn't add a virtual controller", errno));
    return UinputPad(std::move(fd));
  }

  // Pads are moved into the map, so the moved-from one must hold no descriptor, or its destructor
  // would unplug the device just made.
  UinputPad(UinputPad&&) noexcept = default;
  ~UinputPad() {
    if (fd_) ::ioctl(fd_.get(), UI_DEV_DESTROY);
  }

  // Events are written one at a time, and the closing SYN_REPORT makes them count as one update. A
  // failed or short write stops the report at that point.
  Result<void> send(const PadState& s) {
    for (auto e : linuxpad::padEvents(s)) {
      input_event ev{};
      ev.type = e.type;
      ev.code = e.code;
      ev.value = e.value;
      if (::write(fd_.get(), &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
        return fail(errnoError("virtual controller report", errno));
    }
    return ok();
  }

 private:
  explicit UinputPad(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

class UinputPads final : public VirtualPads {
 public:
  Result<void> report(int index, const PadState& state) override {
    auto it = pads_.find(index);
    // A pad that can't be created leaves no entry behind, so the next report for that index tries
    // again.
    if (it == pads_.end()) {
      HP_TRY(auto p, UinputPad::create());
      it = pads_.emplace(index, std::move(p)).first;
    }
    return it->second.send(state);
  }

 private:
  std::map<int, UinputPad> pads_;
};

}  // namespace

Result<std::unique_ptr<VirtualPads>> OpenVirtualPads() {
  // Checked now so a missing driver is reported once, before any pad is wanted.
  HP_CHECK(openUinput());
  return std::unique_ptr<VirtualPads>(new UinputPads());
}

// Tests write permission on the device node without opening it, so opening may still fail later.
bool ControllerDriverPresent() { return ::access(kUinput, W_OK) == 0; }

std::string_view ControllerDriverName() { return "uinput"; }

}  // namespace hp::platform
