// Keyboard and mouse input through SendInput, one record per operation as built portably in
// platform/injector.cpp. Keys and buttons still held when the object goes are released.
// First: windows.h defines the SendInput flags as macros, which would rewrite the portable
// header's constants of the same names.
#include "platform/injector.h"

#include <cstring>
#include <mutex>
#include <set>

#include "platform/windows/win.h"

namespace hp::platform {
namespace {

static_assert(sizeof(INPUT) == sendinput::kRecordBytes, "the portable records are x64 INPUT records");

Result<void> send(const sendinput::Record& r, const char* what) {
  INPUT in;
  std::memcpy(&in, r.data(), sizeof in);
  // Refused when another desktop (the sign-in screen, an elevated window) has the input.
  if (::SendInput(1, &in, sizeof in) != 1) return fail(win::lastError(what));
  return ok();
}

bool knownScanCode(std::uint16_t sc) {
  const unsigned prefix = sc >> 8;
  return (sc & 0xFF) != 0 && (prefix == 0 || prefix == 0xE0);
}

class SendInputDesktop final : public DesktopInput {
 public:
  ~SendInputDesktop() override {
    std::lock_guard lk(mu_);
    for (auto sc : keys_) (void)send(sendinput::keyRecord(sc, false), "release key");
    for (int b : buttons_)
      if (auto r = sendinput::mouseButtonRecord(b, false)) (void)send(*r, "release button");
  }

  Result<void> key(std::uint16_t scanCode, bool down) override {
    if (!knownScanCode(scanCode)) return failf("unknown scan code {:#x}", scanCode);
    std::lock_guard lk(mu_);
    if (down) {
      // The system repeats a held key by itself; the browser's repeats would double it.
      if (!keys_.insert(scanCode).second) return ok();
    } else {
      keys_.erase(scanCode);
    }
    return send(sendinput::keyRecord(scanCode, down), "inject key");
  }

  Result<void> mouseMove(int dx, int dy) override {
    std::lock_guard lk(mu_);
    return send(sendinput::mouseMoveRecord(dx, dy), "inject mouse move");
  }

  Result<void> mouseAbs(std::uint16_t x, std::uint16_t y) override {
    std::lock_guard lk(mu_);
    return send(sendinput::mouseAbsRecord(x, y), "inject mouse position");
  }

  Result<void> mouseButton(int button, bool down) override {
    HP_TRY(auto r, sendinput::mouseButtonRecord(button, down));
    std::lock_guard lk(mu_);
    if (down)
      buttons_.insert(button);
    else
      buttons_.erase(button);
    return send(r, "inject mouse button");
  }

  Result<void> wheel(int dx, int dy) override {
    std::lock_guard lk(mu_);
    for (const auto& r : sendinput::wheelRecords(dx, dy)) HP_CHECK(send(r, "inject wheel"));
    return ok();
  }

 private:
  std::mutex mu_;
  std::set<std::uint16_t> keys_;
  std::set<int> buttons_;
};

}  // namespace

Result<std::unique_ptr<DesktopInput>> OpenDesktopInput() {
  return std::unique_ptr<DesktopInput>(std::make_unique<SendInputDesktop>());
}

}  // namespace hp::platform
