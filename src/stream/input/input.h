#pragma once
// The player's keyboard, mouse and gamepad input from the browser: small binary messages on
// the "input" and "events" data channels, decoded, limited for restricted players, tracked
// (so everything held can be let go) and handed to an Injector.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "platform/gamepad.h"

namespace hp::stream {

using PadState = platform::PadState;

inline const Error ErrBadInput = Error::fixed("bad input message");

// Where decoded input goes. Results are errors only.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Result<void> Close() = 0;
  virtual Result<void> Gamepad(int pad, const PadState& state) = 0;
  // `code` is a browser key code; one the key table lacks does nothing and succeeds.
  virtual Result<void> Key(std::string_view code, bool down) = 0;
  // 0..65535 across the primary display.
  virtual Result<void> MouseAbs(std::uint16_t x, std::uint16_t y) = 0;
  virtual Result<void> MouseButton(int button, bool down) = 0;
  virtual Result<void> MouseMove(int dx, int dy) = 0;
  virtual Result<void> Wheel(int dx, int dy) = 0;
};

// For view-only streams: accepts everything and does nothing.
class nopInjector final : public Injector {
 public:
  Result<void> Close() override { return ok(); }
  Result<void> Gamepad(int, const PadState&) override { return ok(); }
  Result<void> Key(std::string_view, bool) override { return ok(); }
  Result<void> MouseAbs(std::uint16_t, std::uint16_t) override { return ok(); }
  Result<void> MouseButton(int, bool) override { return ok(); }
  Result<void> MouseMove(int, int) override { return ok(); }
  Result<void> Wheel(int, int) override { return ok(); }
};

// The injector for this PC's desktop: keyboard and mouse at once, the virtual controller
// driver opened on the first gamepad state (its failure kept for the session and warned
// about once; keyboard and mouse keep working). Fails when there is no desktop to reach.
Result<std::unique_ptr<Injector>> NewInjector(const Logger& log);

// The keyboard limits of a restricted player: no system keys, no task switching, no
// Ctrl+Alt+Delete.
struct restriction {
  std::set<std::string, std::less<>> ctrl;  // held Ctrl keys
  std::set<std::string, std::less<>> alt;   // held Alt keys
  bool inGame = true;                        // the game was in front at the last look

  bool allowKey(std::string_view code, bool down);
};

// Not locked: the session calls every method under its input lock.
class inputHandler {
 public:
  // With `restrict`, keyboard and mouse pass only while `inFront` says the game is in front.
  inputHandler(std::unique_ptr<Injector> inj, std::optional<restriction> restrict = std::nullopt,
               std::function<bool()> inFront = {});

  // ErrBadInput for an unknown type or a wrong length or range; injector errors as they are.
  Result<void> handle(std::span<const std::uint8_t> msg);
  // May keyboard and mouse input pass now? Losing the game lets go of everything held.
  bool gate();
  // Lets go of held keys and mouse buttons.
  void releaseInput();
  // releaseInput, then every pad used so far to rest.
  void releaseAll();
  // releaseAll, then closes the injector. Later messages are ignored.
  void close();

 private:
  std::unique_ptr<Injector> inj_;
  std::set<std::string, std::less<>> keys_;
  std::set<int> buttons_;
  std::set<int> pads_;
  std::optional<restriction> restrict_;
  std::function<bool()> inFront_;
  bool closed_ = false;
};

}  // namespace hp::stream
