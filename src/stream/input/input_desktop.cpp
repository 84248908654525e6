// The injector for this PC: keyboard and mouse through the platform's desktop input, gamepads
// through its virtual controllers.

#include <mutex>

#include "platform/injector.h"
#include "stream/input/input.h"
#include "stream/input/keytable.h"

namespace hp::stream {
namespace {

// Keyboard and mouse calls go straight to desk_ without taking a lock. Only the controller side
// changes after construction, and mu_ guards it. Close drops the pads alone, and desk_ lives until
// the injector is destroyed.
class desktopInjector final : public Injector {
 public:
  desktopInjector(Logger log, std::unique_ptr<platform::DesktopInput> desk)
      : log_(std::move(log)), desk_(std::move(desk)) {}

  Result<void> Close() override {
    std::lock_guard lk(mu_);
    pads_.reset();  // unplugs every controller
    return ok();
  }

  Result<void> Gamepad(int pad, const PadState& state) override {
    // The lock also keeps a late gamepad message from racing the unplugging in Close.
    std::lock_guard lk(mu_);
    // The flag is set before the attempt, so a failed open is not tried again on the next state,
    // which could follow very soon.
    if (!opened_) {
      opened_ = true;
      auto p = platform::OpenVirtualPads();
      if (p) pads_ = std::move(*p);
      else padsErr_ = p.error();
    }
    // Every later state gets the same stored error back, while warned_ keeps the log to one line.
    if (padsErr_) {
      if (!warned_) {
        warned_ = true;
        log_.warn(fmt::format("controllers can't be used: the {} driver isn't working", platform::ControllerDriverName()),
                  {{"err", *padsErr_}});
      }
      return fail(*padsErr_);
    }
    if (!pads_) return ok();  // closed
    return pads_->report(pad, state);
  }

  Result<void> Key(std::string_view code, bool down) override {
    auto scan = scanCode(code);
    // Success rather than an error, so a key this PC can't inject does not look like a failed
    // injector.
    if (!scan) return ok();
    return desk_->key(*scan, down);
  }
  Result<void> MouseAbs(std::uint16_t x, std::uint16_t y) override { return desk_->mouseAbs(x, y); }
  Result<void> MouseButton(int button, bool down) override { return desk_->mouseButton(button, down); }
  Result<void> MouseMove(int dx, int dy) override { return desk_->mouseMove(dx, dy); }
  Result<void> Wheel(int dx, int dy) override { return desk_->wheel(dx, dy); }

 private:
  Logger log_;
  std::unique_ptr<platform::DesktopInput> desk_;
  std::mutex mu_;
  // Null before the first gamepad state, after a failed open and after Close. opened_ and padsErr_
  // tell these apart.
  std::unique_ptr<platform::VirtualPads> pads_;
  std::optional<Error> padsErr_;
  bool opened_ = false;
  bool warned_ = false;
};

}  // namespace

Result<std::unique_ptr<Injector>> NewInjector(const Logger& log) {
  HP_TRY(auto desk, platform::OpenDesktopInput());
  return std::unique_ptr<Injector>(new desktopInjector(log, std::move(desk)));
}

}  // namespace hp::stream
