// On a real display (Xvfb with a window manager, started by scripts/test): the browser's
// input messages reach a window through the input handler and the desktop injector, and a
// test game launched from a fixture library folder is recognised full screen, in front and
// running.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/foreground.h"
#include "platform/launch.h"
#include "stream/input/input.h"
#include "core/testing/tempdir.h"

namespace hp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using hp::testing::TempDir;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The lines the probe logged after `from` bytes.
std::vector<std::string> linesFrom(const fs::path& log, std::size_t from) {
  std::string text = readFile(log);
  text = text.size() > from ? text.substr(from) : "";
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& s) {
  return std::find(lines.begin(), lines.end(), s) != lines.end();
}

Bytes keyMsg(std::string_view code, bool down) {
  Bytes m{2, static_cast<std::uint8_t>(down ? 1 : 0), static_cast<std::uint8_t>(code.size())};
  m.insert(m.end(), code.begin(), code.end());
  return m;
}
Bytes pointerMsg(std::uint16_t x, std::uint16_t y) {
  return {6, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(y >> 8)};
}
Bytes i16Msg(std::uint8_t type, int a, int b) {
  return {type, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(b),
          static_cast<std::uint8_t>(b >> 8)};
}
Bytes buttonMsg(int b, bool down) { return {4, static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(down ? 1 : 0)}; }

// X keycodes (evdev: Linux key + 8).
constexpr int kKeyA = 38, kAltLeft = 64, kShiftLeft = 50;

struct Desktop : ::testing::Test {
  TempDir tmp;
  fs::path log = tmp.path / "probe.log";
  std::optional<platform::Process> probe;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set (scripts/test starts a virtual display)";
  }

  // A full-screen probe window with the focus.
  void startProbe() {
    auto p = platform::Process::start(Context::background(),
                            {.program = HP_XPROBE, .args = {"--fullscreen", "--log", log.string()}});
    ASSERT_TRUE(p) << p.error().message();
    probe = std::move(*p);
    ASSERT_TRUE(eventually([&] { return contains(linesFrom(log, 0), "ready"); })) << readFile(log);
    // Let the window settle at full screen before pointer positions are checked.
    auto q = platform::ForegroundQuery::open();
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] {
      auto w = (*q)->active(true);
      return w && w->pid == static_cast<std::uint32_t>(probe->pid()) && w->fullscreen;
    }));
  }
};

TEST_F(Desktop, BrowserInputReachesTheWindow) {
  startProbe();
  auto inj = stream::NewInjector(Logger());
  ASSERT_TRUE(inj) << inj.error().message();
  stream::inputHandler h(std::move(*inj));
  const std::size_t from = readFile(log).size();

  const Bytes messages[] = {
      keyMsg("KeyA", true), keyMsg("KeyA", true),  // the browser's repeat of a held key
      keyMsg("KeyA", false),
      pointerMsg(0, 0), pointerMsg(65535, 65535), i16Msg(3, -10, -20),
      buttonMsg(0, true), buttonMsg(0, false), buttonMsg(3, true), buttonMsg(3, false),
      i16Msg(5, 0, 240), i16Msg(5, 0, -120), i16Msg(5, 120, 0),
      keyMsg("ShiftLeft", true),  // still held when the page loses focus...
      {7},                        // ...and the player lets go of everything
  };
  for (const auto& m : messages) ASSERT_TRUE(h.handle(m));

  // Keyboard and pointer are separate devices to X: each keeps its own order.
  const std::vector<std::string> wantKeys = {
      fmt::format("key down {}", kKeyA), fmt::format("key up {}", kKeyA),  // one press, not two
      fmt::format("key down {}", kShiftLeft), fmt::format("key up {}", kShiftLeft),
  };
  const std::vector<std::string> wantPointer = {
      "motion 0 0", "motion 1919 1079", "motion 1909 1059",
      "button down 1", "button up 1", "button down 8", "button up 8",
      "button down 5", "button up 5", "button down 5", "button up 5", "button down 4", "button up 4",
      "button down 7", "button up 7",
  };
  ASSERT_TRUE(eventually([&] { return linesFrom(log, from).size() >= wantKeys.size() + wantPointer.size(); }))
      << readFile(log);
  std::vector<std::string> keys, pointer;
  for (auto& l : linesFrom(log, from)) (l.starts_with("key ") ? keys : pointer).push_back(l);
  EXPECT_EQ(keys, wantKeys);
  EXPECT_EQ(pointer, wantPointer);
  h.close();
}

TEST_F(Desktop, RestrictedAltTabNeverReachesTheWindow) {
  startProbe();
  auto inj = stream::NewInjector(Logger());
  ASSERT_TRUE(inj);
  // The probe counts as the game: its program lives in the folder it was built in.
  const std::string dir = fs::path(HP_XPROBE).parent_path().string();
  stream::inputHandler h(std::move(*inj), stream::restriction{}, platform::GameInFront(dir));
  const std::size_t from = readFile(log).size();
  for (const auto& m : {keyMsg("AltLeft", true), keyMsg("Tab", true), keyMsg("Tab", false), keyMsg("AltLeft", false),
                        keyMsg("KeyA", true), keyMsg("KeyA", false)})
    ASSERT_TRUE(h.handle(m));
  // Tab never arrives; its release (allowed) finds no pressed key and X passes nothing on.
  const std::vector<std::string> want = {fmt::format("key down {}", kAltLeft), fmt::format("key up {}", kAltLeft),
                                         fmt::format("key down {}", kKeyA), fmt::format("key up {}", kKeyA)};
  ASSERT_TRUE(eventually([&] { return contains(linesFrom(log, from), fmt::format("key up {}", kKeyA)); }))
      << readFile(log);
  EXPECT_EQ(linesFrom(log, from), want);
  h.close();
}

// Kills a detached game by its process id when the test ends.
struct KillOnExit {
  std::uint32_t pid = 0;
  ~KillOnExit() {
    if (pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST_F(Desktop, LaunchedGameIsFoundFullScreenInFrontAndRunning) {
  // A game in a Steam-like library folder.
  const fs::path installDir = tmp.path / "steamapps" / "common" / "Probe Game";
  fs::create_directories(installDir / "bin");
  const fs::path exe = installDir / "bin" / "probegame";
  fs::copy_file(HP_XPROBE, exe);

  ASSERT_TRUE(platform::Launch({.Exe = exe.string(), .Args = {"--fullscreen", "--log", log.string()}}));
  KillOnExit guard;
  auto logSink = std::make_shared<MemorySink>();
  auto ctx = Context::background().withTimeout(60s);
  auto found = platform::WaitForGame(ctx, "Probe Game", installDir.string(), Logger(logSink));
  ASSERT_TRUE(found) << found.error().message();
  guard.pid = found->PID;
  EXPECT_EQ(platform::ProcessPath(found->PID), exe.string());
  EXPECT_EQ(found->Dir, installDir.string() + "/");
  EXPECT_NE(logSink->text().find("msg=\"the game is full screen\" game=\"Probe Game\" program=probegame"),
            std::string::npos)
      << logSink->text();
  EXPECT_TRUE(platform::GameRunning(*found));
  // Launching again while it runs starts nothing new.
  ASSERT_TRUE(platform::Launch({.Exe = exe.string(), .Args = {"--fullscreen", "--log", log.string()}}));

  // In front, remembered for 150 ms after another program takes the front.
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  auto inFront = platform::GameInFront(installDir.string(), [&] { return t; });
  EXPECT_TRUE(inFront());
  auto other = platform::Process::start(Context::background(), {.program = HP_XPROBE, .args = {"--log", (tmp.path / "other").string()}});
  ASSERT_TRUE(other);
  auto q = platform::ForegroundQuery::open();
  ASSERT_TRUE(q);
  ASSERT_TRUE(eventually([&] {
    auto w = (*q)->active(true);
    return w && w->pid == static_cast<std::uint32_t>(other->pid()) && !w->fullscreen;
  }));
  t += 100ms;
  EXPECT_TRUE(inFront());
  t += 100ms;
  EXPECT_FALSE(inFront());
  other->kill();

  // Closed: nothing of the game runs any more.
  ::kill(static_cast<pid_t>(found->PID), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !platform::GameRunning(*found); }));
}

TEST_F(Desktop, WaitForGameEndsWithItsContext) {
  auto ctx = Context::background().withCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(400ms);
    ctx.cancel();
  });
  auto r = platform::WaitForGame(ctx, "Nothing", "/nonexistent/game", Logger());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace hp
