
/*
 * Feeds raw byte messages to an inputHandler and compares the injector calls that come out. A
 * recording injector turns calls into short strings, so order and arguments are checked together
 * for decoding, refusal of bad messages, release of held input and the restricted player's limits.
 * The last test leaves the handler out and drives the real desktop injector, on a machine that has
 * a display but no controller driver.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gamepad.h"
#include "platform/screen.h"
#include "stream/input/input.h"

namespace hp::stream {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Writes down what the handler asked for.
struct Recorder : Injector {
  // Points at the fixture's list, because the handler owns and destroys the recorder while the
  // test still reads the calls.
  std::vector<std::string>* calls;
  explicit Recorder(std::vector<std::string>* c) : calls(c) {}
  Result<void> Close() override { return note("close"); }
  Result<void> Gamepad(int pad, const PadState& s) override {
    // Buttons print as four hex digits and the triggers and sticks as decimals; the expected
    // strings below depend on this exact layout.
    return note(fmt::format("pad {} {:04x} {} {} {} {} {} {}", pad, s.Buttons, s.LT, s.RT, s.LX, s.LY, s.RX, s.RY));
  }
  Result<void> Key(std::string_view code, bool down) override {
    return note(fmt::format("key {} {}", code, down ? "down" : "up"));
  }
  Result<void> MouseAbs(std::uint16_t x, std::uint16_t y) override { return note(fmt::format("abs {} {}", x, y)); }
  Result<void> MouseButton(int b, bool down) override {
    return note(fmt::format("button {} {}", b, down ? "down" : "up"));
  }
  Result<void> MouseMove(int dx, int dy) override { return note(fmt::format("move {} {}", dx, dy)); }
  Result<void> Wheel(int dx, int dy) override { return note(fmt::format("wheel {} {}", dx, dy)); }
  Result<void> note(std::string s) {
    calls->push_back(std::move(s));
    return ok();
  }
};

// Type 2, then the down flag, the code's length in one byte, and the code itself without a
// terminator.
Bytes keyMsg(std::string_view code, bool down) {
  Bytes m{2, static_cast<std::uint8_t>(down ? 1 : 0), static_cast<std::uint8_t>(code.size())};
  m.insert(m.end(), code.begin(), code.end());
  return m;
}
Bytes buttonMsg(int b, bool down) { return {4, static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(down ? 1 : 0)}; }
// Two signed 16-bit values, low byte first: 1, 0 is 1, and 0xFE, 0xFF is 0xFFFE, which is -2.
Bytes moveMsg() { return {3, 1, 0, 0xFE, 0xFF}; }
// Fourteen bytes with extreme values: buttons 0x01, 0x10 read as 0x1001, the triggers are 255 and
// 0, and the sticks are 0x8000 (-32768), 0x7FFF (32767), 1 and 0xFFFF (-1).
Bytes padMsg(int pad) { return {1, static_cast<std::uint8_t>(pad), 0x01, 0x10, 255, 0, 0x00, 0x80, 0xFF, 0x7F, 1, 0, 0xFF, 0xFF}; }

struct Handler : ::testing::Test {
  std::vector<std::string> calls;
  std::unique_ptr<Injector> recorder() { return std::make_unique<Recorder>(&calls); }
};

// Negative and extreme values show where sign matters: the wheel bytes 0x88, 0xFF are 0xFF88, so
// -120, while the pointer's 0xFF, 0xFF stays unsigned at 65535.
TEST_F(Handler, DecodesEveryMessageType) {
  inputHandler h(recorder());
  struct Case {
    Bytes msg;
    const char* want;
  } cases[] = {
      {padMsg(3), "pad 3 1001 255 0 -32768 32767 1 -1"},
      {keyMsg("KeyA", true), "key KeyA down"},
      {{2, 0, 4, 'K', 'e', 'y', 'A'}, "key KeyA up"},
      {{2, 7, 4, 'K', 'e', 'y', 'A'}, "key KeyA up"},  // anything but 1 is a release
      {moveMsg(), "move 1 -2"},
      {buttonMsg(4, true), "button 4 down"},
      {{5, 0, 0, 120, 0}, "wheel 0 120"},
      {{5, 30, 0, 0x88, 0xFF}, "wheel 30 -120"},
      {{6, 0xFF, 0xFF, 0, 0}, "abs 65535 0"},
  };
  for (const auto& c : cases) {
    calls.clear();
    auto r = h.handle(c.msg);
    ASSERT_TRUE(r) << c.want << ": " << r.error().message();
    EXPECT_THAT(calls, ElementsAre(c.want));
  }
}

TEST_F(Handler, MalformedMessagesAreRefusedAndUnknownKeysIgnored) {
  inputHandler h(recorder());
  // One character over the limit; the 32-character code further down is still accepted.
  Bytes longCode = keyMsg(std::string(33, 'A'), true);
  Bytes lengthMismatch = keyMsg("KeyA", true);
  // Claims five characters while only the four of KeyA follow.
  lengthMismatch[2] = 5;
  Bytes shortPad = padMsg(0);
  shortPad.pop_back();
  const Bytes bad[] = {
      {},                          // nothing at all
      {0},                         // unknown types
      {8, 1, 2},
      shortPad,                    // 13-byte gamepad state
      padMsg(4),                   // pad index 4
      buttonMsg(5, true),          // button 5
      {4, 0},                      // short button
      lengthMismatch,
      longCode,
      {2, 1, 0},                   // empty key code
      {3, 0, 0, 0},                // short move
      {5, 0, 0, 0, 0, 0},          // long wheel
      {6, 0, 0, 0},                // short pointer
  };
  for (const auto& m : bad) {
    auto r = h.handle(m);
    ASSERT_FALSE(r) << ::testing::PrintToString(m);
    EXPECT_TRUE(is(r.error(), ErrBadInput));
    EXPECT_EQ(r.error().message(), "bad input message");
  }
  // Keys the table lacks are dropped without an error.
  EXPECT_TRUE(h.handle(keyMsg("Pause", true)));
  EXPECT_TRUE(h.handle(keyMsg("F13", true)));
  EXPECT_TRUE(h.handle(keyMsg(std::string(32, 'A'), true)));
  // Still empty, so neither the refused messages nor the unknown keys got as far as the injector.
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
}

TEST_F(Handler, ReleaseAllLetsGoOfHeldInputAndRestsUsedPads) {
  inputHandler h(recorder());
  // ShiftLeft goes down and up again, so it must not show up among the releases.
  for (const Bytes& m : {keyMsg("KeyW", true), keyMsg("ShiftLeft", true), keyMsg("ShiftLeft", false),
                         buttonMsg(2, true), padMsg(0), padMsg(3)})
    ASSERT_TRUE(h.handle(m));
  calls.clear();
  // Type 7 asks for releaseAll, and its payload is not looked at.
  ASSERT_TRUE(h.handle(Bytes{7, 0xAA, 0xBB}));  // any length
  const std::string rest = "0000 0 0 0 0 0 0";
  EXPECT_THAT(calls, ElementsAre("key KeyW up", "button 2 up", "pad 0 " + rest, "pad 3 " + rest));

  // Pads stay known; keys and buttons were forgotten.
  calls.clear();
  // Closing releases first and closes the injector last, since the pads can't be put to rest
  // through a closed one.
  h.close();
  EXPECT_THAT(calls, ElementsAre("pad 0 " + rest, "pad 3 " + rest, "close"));
  calls.clear();
  // After close a message succeeds without effect, and a second close does not reach the injector
  // again.
  EXPECT_TRUE(h.handle(keyMsg("KeyA", true)));
  h.close();
  EXPECT_TRUE(calls.empty());
}

// A blocked press is dropped but still succeeds. In the first case Tab down is missing while Alt
// is held, its release passes, and Tab works again once Alt is up. In the second, Delete is
// blocked only while both modifiers are held: with AltRight released, Ctrl+Delete goes through.
TEST_F(Handler, RestrictedPlayerKeyRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> keys;
    std::vector<std::string> injected;
  } cases[] = {
      {"alt+tab",
       {{"AltLeft", true}, {"Tab", true}, {"Tab", false}, {"AltLeft", false}, {"Tab", true}},
       {"key AltLeft down", "key Tab up", "key AltLeft up", "key Tab down"}},
      {"ctrl+alt+delete",
       {{"ControlLeft", true}, {"AltRight", true}, {"Delete", true}, {"AltRight", false}, {"Delete", true}},
       {"key ControlLeft down", "key AltRight down", "key AltRight up", "key Delete down"}},
      {"ctrl+escape", {{"ControlRight", true}, {"Escape", true}}, {"key ControlRight down"}},
      {"escape alone", {{"Escape", true}}, {"key Escape down"}},
      {"windows keys", {{"MetaLeft", true}, {"MetaLeft", false}, {"MetaRight", true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // A new handler for each case, so modifiers left held by one don't change the next.
    inputHandler h(recorder(), restriction{}, [] { return true; });
    for (auto [code, down] : c.keys) ASSERT_TRUE(h.handle(keyMsg(code, down)));
    EXPECT_EQ(calls, c.injected);
  }
}

TEST_F(Handler, RestrictedInputStopsAndIsReleasedWhenTheGameLosesTheFront) {
  bool inFront = true;
  // The callback reads the local flag by reference, so changing the flag moves the game in or out
  // of the front between messages.
  inputHandler h(recorder(), restriction{}, [&] { return inFront; });
  ASSERT_TRUE(h.handle(keyMsg("KeyW", true)));
  ASSERT_TRUE(h.handle(buttonMsg(0, true)));
  inFront = false;
  // This message finds the game gone: W and the button are let go, and the move itself is dropped
  // without an error.
  ASSERT_TRUE(h.handle(moveMsg()));
  ASSERT_TRUE(h.handle(keyMsg("KeyA", true)));
  ASSERT_TRUE(h.handle(padMsg(1)));  // gamepads are never held back
  inFront = true;
  // Input passes again, but W is not pressed anew; the player has to press it again.
  ASSERT_TRUE(h.handle(moveMsg()));
  EXPECT_THAT(calls, ElementsAre("key KeyW down", "button 0 down", "key KeyW up", "button 0 up",
                                 "pad 1 1001 255 0 -32768 32767 1 -1", "move 1 -2"));
}

// Needs a display and no /dev/uinput, and is skipped otherwise. The two states go to different
// pads, so the one warning and the equal messages show that the failure belongs to the injector
// and not to a pad.
TEST(DesktopInjector, MissingControllerDriverWarnsOnceAndKeepsItsError) {
  if (platform::DisplayName().empty()) GTEST_SKIP() << "DISPLAY is not set (scripts/test starts a virtual display)";
  if (std::error_code ec; std::filesystem::exists("/dev/uinput", ec)) GTEST_SKIP() << "this machine has a controller driver";
  auto logSink = std::make_shared<MemorySink>();
  auto inj = NewInjector(Logger(logSink));
  ASSERT_TRUE(inj) << inj.error().message();
  auto first = (*inj)->Gamepad(0, PadState{});
  auto second = (*inj)->Gamepad(1, PadState{});
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), second.error().message());
  EXPECT_EQ(logSink->lines().size(), 1u) << logSink->text();
  const std::string warning =
      "controllers can't be used: the " + std::string(platform::ControllerDriverName()) + " driver isn't working";
  EXPECT_NE(logSink->text().find(warning), std::string::npos) << logSink->text();
  // Keyboard and mouse are not affected.
  EXPECT_TRUE((*inj)->MouseMove(0, 0));
  EXPECT_TRUE((*inj)->Key("F13", true));  // not in the table: nothing to do
  EXPECT_TRUE((*inj)->Close());
}

}  // namespace
}  // namespace hp::stream
