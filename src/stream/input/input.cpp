/*
 * Decodes binary input messages, passes them to an Injector and remembers what is pressed so it
 * can be released. The first byte selects the message, and a wrong length or index returns
 * ErrBadInput. Keyboard and mouse messages go through gate, which under a restriction admits them
 * only while the game is in front; gamepad and release-all messages skip it. After close,
 * non-empty messages succeed without effect.
 */
#include "stream/input/input.h"

#include "stream/input/keytable.h"

namespace hp::stream {
namespace {

enum MsgType : std::uint8_t {
  kGamepad = 1,
  kKey = 2,
  kMouseMove = 3,
  kMouseButton = 4,
  kWheel = 5,
  kPointer = 6,
  kReleaseAll = 7,
};

// Low byte first: 0x34 0x12 reads as 0x1234. Callers check the message length beforehand.
std::uint16_t u16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] | (m[at + 1] << 8));
}
std::int16_t i16(std::span<const std::uint8_t> m, std::size_t at) { return static_cast<std::int16_t>(u16(m, at)); }

bool isCtrl(std::string_view c) { return c == "ControlLeft" || c == "ControlRight"; }
bool isAlt(std::string_view c) { return c == "AltLeft" || c == "AltRight"; }

}  // namespace

bool restriction::allowKey(std::string_view code, bool down) {
  const auto track = [&](std::set<std::string, std::less<>>& held) {
    if (down) held.emplace(code);
    else if (auto it = held.find(code); it != held.end()) held.erase(it);
  };
  // Tracked before any refusal, and per side, so releasing the left Ctrl while the right is held
  // still counts as Ctrl.
  if (isCtrl(code)) track(ctrl);
  if (isAlt(code)) track(alt);
  if (code == "MetaLeft" || code == "MetaRight") return false;
  // Releases pass even during a blocked combination, or a Tab pressed before Alt would stay down.
  if (!down) return true;
  if ((code == "Tab" || code == "Escape") && (!ctrl.empty() || !alt.empty())) return false;
  if (code == "Delete" && !ctrl.empty() && !alt.empty()) return false;
  return true;
}

inputHandler::inputHandler(std::unique_ptr<Injector> inj, std::optional<restriction> restrict,
                           std::function<bool()> inFront)
    : inj_(std::move(inj)), restrict_(std::move(restrict)), inFront_(std::move(inFront)) {}

bool inputHandler::gate() {
  if (!restrict_) return true;
  // Without a way to ask, the game counts as not in front.
  const bool now = inFront_ ? inFront_() : false;
  // Nothing may stay pressed in another program's window.
  if (restrict_->inGame && !now) releaseInput();
  restrict_->inGame = now;
  return now;
}

Result<void> inputHandler::handle(std::span<const std::uint8_t> m) {
  if (m.empty()) return fail(ErrBadInput);
  if (closed_) return ok();
  switch (m[0]) {
    case kGamepad: {
      if (m.size() != 14 || m[1] >= 4) return fail(ErrBadInput);
      PadState s;
      s.Buttons = u16(m, 2);
      s.LT = m[4];
      s.RT = m[5];
      s.LX = i16(m, 6);
      s.LY = i16(m, 8);
      s.RX = i16(m, 10);
      s.RY = i16(m, 12);
      // Remembered before sending, so releaseAll resets this pad even if the call fails.
      pads_.insert(m[1]);
      return inj_->Gamepad(m[1], s);
    }
    case kKey: {
      // The length byte must match exactly: "KeyA" has 4 characters, so 7 bytes in all.
      if (m.size() < 4 || m[2] < 1 || m[2] > 32 || m.size() != 3u + m[2]) return fail(ErrBadInput);
      const bool down = m[1] == 1;
      // Points into the message and is valid only during this call.
      const std::string_view code(reinterpret_cast<const char*>(m.data() + 3), m[2]);
      if (!scanCode(code)) return ok();
      if (!gate()) return ok();
      if (restrict_ && !restrict_->allowKey(code, down)) return ok();
      if (down) keys_.emplace(code);
      else if (auto it = keys_.find(code); it != keys_.end()) keys_.erase(it);
      return inj_->Key(code, down);
    }
    case kMouseMove:
      if (m.size() != 5) return fail(ErrBadInput);
      if (!gate()) return ok();
      return inj_->MouseMove(i16(m, 1), i16(m, 3));
    case kMouseButton: {
      if (m.size() != 3 || m[1] >= 5) return fail(ErrBadInput);
      if (!gate()) return ok();
      const bool down = m[2] == 1;
      if (down) buttons_.insert(m[1]);
      else buttons_.erase(m[1]);
      return inj_->MouseButton(m[1], down);
    }
    case kWheel:
      if (m.size() != 5) return fail(ErrBadInput);
      if (!gate()) return ok();
      return inj_->Wheel(i16(m, 1), i16(m, 3));
    case kPointer:
      if (m.size() != 5) return fail(ErrBadInput);
      if (!gate()) return ok();
      return inj_->MouseAbs(u16(m, 1), u16(m, 3));
    case kReleaseAll:
      releaseAll();
      return ok();
    default:
      return fail(ErrBadInput);
  }
}

void inputHandler::releaseInput() {
  // Best effort: one failing release must not keep the others pressed.
  for (const auto& k : keys_) (void)inj_->Key(k, false);
  for (int b : buttons_) (void)inj_->MouseButton(b, false);
  keys_.clear();
  buttons_.clear();
  // The restriction's own Ctrl/Alt tracking follows what is really held.
  if (restrict_) {
    // A Ctrl left here after its release would keep blocking Tab and Escape.
    restrict_->ctrl.clear();
    restrict_->alt.clear();
  }
}

void inputHandler::releaseAll() {
  releaseInput();
  for (int p : pads_) (void)inj_->Gamepad(p, PadState{});
}

void inputHandler::close() {
  if (closed_) return;
  // Must come before Close, because the releases still go through the injector.
  releaseAll();
  (void)inj_->Close();
  closed_ = true;
}

}  // namespace hp::stream
