// Sequences of the browser's input messages through the input handler, with and without a
// restricted player's limits and with the game coming and going from the front. An
// injector that keeps the desktop's view (keys and buttons held, pad states) checks what a
// player could do to the PC: nothing stays pressed after a release or close, a restricted
// player never gets the system keys, task switching or Ctrl+Alt+Delete through and reaches
// keyboard and mouse only while the game is in front.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stream/input/input.h"
#include "stream/input/keytable.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

using hp::Result;
using hp::stream::PadState;

struct Desktop {
  std::set<std::string> keys;
  std::set<int> buttons;
  std::map<int, PadState> pads;
  bool closed = false;
  bool restricted = false;
  bool front = true;
};

class DesktopInjector final : public hp::stream::Injector {
 public:
  explicit DesktopInjector(Desktop& d) : d_(d) {}
  Result<void> Close() override {
    REQUIRE(!d_.closed);
    d_.closed = true;
    return hp::ok();
  }
  Result<void> Gamepad(int pad, const PadState& s) override {
    REQUIRE(!d_.closed && pad >= 0 && pad < 4);
    d_.pads[pad] = s;
    return hp::ok();
  }
  Result<void> Key(std::string_view code, bool down) override {
    REQUIRE(!d_.closed && hp::stream::scanCode(code));
    if (down) {
      keyboardAndMouse();
      if (d_.restricted) {
        const bool ctrl = held("ControlLeft") || held("ControlRight");
        const bool alt = held("AltLeft") || held("AltRight");
        REQUIRE(code != "MetaLeft" && code != "MetaRight");
        REQUIRE(!((code == "Tab" || code == "Escape") && (ctrl || alt)));
        REQUIRE(!(code == "Delete" && ctrl && alt));
      }
      d_.keys.emplace(code);
    } else {
      d_.keys.erase(std::string(code));
    }
    return hp::ok();
  }
  Result<void> MouseAbs(std::uint16_t, std::uint16_t) override { return moved(); }
  Result<void> MouseButton(int button, bool down) override {
    REQUIRE(!d_.closed && button >= 0 && button < 5);
    if (down) {
      keyboardAndMouse();
      d_.buttons.insert(button);
    } else {
      d_.buttons.erase(button);
    }
    return hp::ok();
  }
  Result<void> MouseMove(int, int) override { return moved(); }
  Result<void> Wheel(int, int) override { return moved(); }

 private:
  bool held(const char* k) const { return d_.keys.contains(k); }
  void keyboardAndMouse() const { REQUIRE(!d_.closed && (!d_.restricted || d_.front)); }
  Result<void> moved() {
    keyboardAndMouse();
    return hp::ok();
  }
  Desktop& d_;
};

void requireReleased(const Desktop& d) {
  REQUIRE(d.keys.empty() && d.buttons.empty());
  for (const auto& [pad, s] : d.pads) REQUIRE(s == PadState{});
}

// Key codes the fuzzer can pick by number: the ones the limits are about, then the table.
std::string keyCode(FuzzedDataProvider& in) {
  static const char* const special[] = {"ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft",
                                        "MetaRight",   "Tab",          "Escape",  "Delete",   "NotAKey"};
  const auto i = in.ConsumeIntegralInRange<std::size_t>(0, std::size(special) + hp::stream::kKeyCount - 1);
  if (i < std::size(special)) return special[i];
  return std::string(hp::stream::keyTable()[i - std::size(special)].first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Desktop d;
  d.restricted = in.ConsumeBool();
  std::optional<hp::stream::restriction> limits;
  if (d.restricted) limits.emplace();
  hp::stream::inputHandler h(std::make_unique<DesktopInjector>(d), limits, [&] { return d.front; });

  while (in.remaining_bytes() > 0) {
    std::vector<std::uint8_t> msg;
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:  // the game comes to the front or leaves it
        d.front = in.ConsumeBool();
        continue;
      case 1: {  // a well-formed key message for a chosen code
        const std::string code = keyCode(in);
        msg = {2, in.ConsumeBool() ? std::uint8_t(1) : std::uint8_t(0), static_cast<std::uint8_t>(code.size())};
        msg.insert(msg.end(), code.begin(), code.end());
        break;
      }
      case 2:
        h.close();
        requireReleased(d);
        REQUIRE(d.closed);
        continue;
      default:  // any bytes
        msg = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        break;
    }
    const bool wasClosed = d.closed;
    auto r = h.handle(msg);
    if (!r) REQUIRE(hp::is(r.error(), hp::stream::ErrBadInput));
    if (wasClosed) REQUIRE(r || msg.empty());
    if (!msg.empty() && msg[0] == 7) requireReleased(d);
  }
  h.close();
  requireReleased(d);
  REQUIRE(d.closed);
  return 0;
}
