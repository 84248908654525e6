// The Win32 desktop for real, under the test run's display: the loop, message boxes found
// and answered from another thread as a person would, the notification icon and the
// clipboard, each checked through the system's own calls rather than the desktop's.

#include "platform/windows/win.h"

#include <shellapi.h>
// <windows.h> names its own OpenDesktop (a window station call) as a macro.
#undef OpenDesktop

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "platform/desktop.h"
#include "platform/user_registry.h"

namespace hp::platform {
namespace {
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The desktop's own hidden window, as another program would find it.
HWND desktopWindow() { return ::FindWindowW(L"HearthplayTray", L"Hearthplay tray"); }

// The icon is there when the shell lets it be changed.
bool iconPresent() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = desktopWindow();
  nid.uID = 1;
  nid.uFlags = 0;
  return nid.hWnd && ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

class WinDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display for Wine (the test run starts Xvfb and sets DISPLAY)";
    Error why;
    desktop_ = OpenDesktop(&why);
    if (!desktop_) GTEST_SKIP() << "no desktop: " << why.message();
  }

  // Runs the loop here while `steps` drive it from another thread, which quits it at the end.
  void runWith(std::function<void()> steps) {
    std::thread driver([&] {
      steps();
      desktop_->quit();
    });
    desktop_->run();
    driver.join();
  }

  std::unique_ptr<Desktop> desktop_;
};

TEST_F(WinDesktopTest, LoopRunsPostedWorkOnItsThreadUntilQuit) {
  const auto loopThread = std::this_thread::get_id();
  std::atomic<int> ran{0}, elsewhere{0};
  // Work from several threads at once, and work that posts more work.
  runWith([&] {
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&] {
        for (int i = 0; i < 250; ++i)
          desktop_->post([&] {
            if (std::this_thread::get_id() != loopThread) ++elsewhere;
            ++ran;
          });
      });
    for (auto& p : posters) p.join();
    desktop_->post([&] { desktop_->post([&] { ++ran; }); });
    EXPECT_TRUE(waitFor([&] { return ran.load() == 1001; }, 60s)) << ran.load();
  });
  EXPECT_EQ(ran.load(), 1001);
  EXPECT_EQ(elsewhere.load(), 0);

  // A quit before the loop ends it at once, and only that once: the next loop runs.
  desktop_->quit();
  desktop_->run();
  std::atomic<bool> second{false};
  runWith([&] {
    desktop_->post([&] { second = true; });
    EXPECT_TRUE(waitFor([&] { return second.load(); }, 60s));
  });
  EXPECT_TRUE(second.load());
}

TEST_F(WinDesktopTest, MessageBoxesAreAnsweredAndTheLoopGoesOnMeanwhile) {
  // Finds the box titled "Hearthplay", checks its text, answers it with `command`.
  auto answer = [](std::wstring wantText, WPARAM command, std::function<bool()> first = nullptr) {
    return std::async(std::launch::async, [wantText, command, first] {
      HWND box = nullptr;
      if (!waitFor([&] { return (box = ::FindWindowW(L"#32770", L"Hearthplay")) != nullptr; }, 60s)) return false;
      if (first && !waitFor(first, 60s)) ADD_FAILURE() << "posted work didn't run while the box was open";
      // The text is the box's static control; its id in the system's boxes is 0xFFFF.
      wchar_t text[512] = {};
      ::GetDlgItemTextW(box, 0xFFFF, text, 512);
      EXPECT_EQ(std::wstring(text), wantText);
      ::PostMessageW(box, WM_COMMAND, command, 0);
      return waitFor([&] { return !::IsWindow(box); }, 60s);
    });
  };
  std::atomic<bool> posted{false};
  desktop_->post([&] {
    // Work posted while the box is open still runs: the box's own loop runs it.
    auto closer = answer(L"The server stopped.", IDOK, [&] { return posted.load(); });
    std::thread poster([&] {
      if (waitFor([] { return ::FindWindowW(L"#32770", L"Hearthplay") != nullptr; }, 60s))
        desktop_->post([&] { posted = true; });
    });
    desktop_->message("The server stopped.", MessageKind::Error);
    EXPECT_TRUE(closer.get());
    poster.join();
    EXPECT_TRUE(posted.load());

    auto yes = answer(L"Remove Hearthplay?", IDYES);
    EXPECT_TRUE(desktop_->confirm("Remove Hearthplay?"));
    EXPECT_TRUE(yes.get());
    auto no = answer(L"Also delete accounts and settings?", IDNO);
    EXPECT_FALSE(desktop_->confirm("Also delete accounts and settings?"));
    EXPECT_TRUE(no.get());
    desktop_->quit();
  });
  desktop_->run();
}

TEST_F(WinDesktopTest, TrayIconComesAndGoesAndAnswersClicks) {
  std::atomic<int> activated{0};
  std::unique_ptr<Tray> tray;
  TrayOptions o;
  o.title = "Hearthplay \u2014 Running";
  o.menu = {{"Open Hearthplay", [] {}}, {"", nullptr}, {"Quit", [] {}}};
  o.onActivate = [&] { ++activated; };
  tray = desktop_->openTray(std::move(o));
  ASSERT_NE(tray, nullptr);
  if (!iconPresent()) GTEST_SKIP() << "Wine's shell here has no notification area";

  // A tip longer than the icon's 127 units is cut, not refused; a balloon shows at the icon.
  tray->setTitle(std::string(300, 'x'));
  EXPECT_TRUE(iconPresent());
  EXPECT_TRUE(desktop_->notify("Hearthplay", "Hearthplay is still running in the tray."));

  runWith([&] {
    // A left click on the icon, as the shell reports it.
    ::PostMessageW(desktopWindow(), 0x8001, 1, WM_LBUTTONUP);
    EXPECT_TRUE(waitFor([&] { return activated.load() == 1; }, 60s));
    // Explorer restarted: the icon, gone with it, is added again.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = desktopWindow();
    nid.uID = 1;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    EXPECT_FALSE(iconPresent());
    ::PostMessageW(desktopWindow(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(waitFor(iconPresent, 60s));
  });

  tray.reset();
  EXPECT_FALSE(iconPresent());
  EXPECT_FALSE(desktop_->notify("Hearthplay", "nobody sees this"));
}

// The program's icon (the build links it into every program with the desktop, this test
// too): one group with the sizes Windows shows, the largest kept as PNG, and it is the icon
// of the desktop's window rather than the system's stand-in.
TEST_F(WinDesktopTest, CarriesTheProgramIconInEverySize) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC group = ::FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_NE(group, nullptr) << "no icon group 1 in the program";
  const auto* dir = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(self, group)));
  ASSERT_NE(dir, nullptr);
  // The group's directory: a 6-byte head (reserved, type 1, count), then 14-byte entries
  // whose first byte is the width (0 meaning 256).
  ASSERT_EQ(dir[2], 1);
  std::vector<int> widths;
  for (int i = 0; i < dir[4]; ++i) widths.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
  EXPECT_EQ(widths, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));

  for (int side : {16, 32, 48, 256}) {
    HICON icon = static_cast<HICON>(::LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0));
    ASSERT_NE(icon, nullptr) << side;
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bm{};
    ::GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, side);
    // The mark's blue at the middle of its left edge, between two of its dots.
    HDC dc = ::CreateCompatibleDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, info.hbmColor);
    const COLORREF c = ::GetPixel(dc, side / 8, side / 2);
    ::SelectObject(dc, old);
    ::DeleteDC(dc);
    EXPECT_EQ(c, RGB(0x7C, 0x9C, 0xFF)) << side << ": " << std::hex << c;
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }

  const auto classIcon = reinterpret_cast<HICON>(::GetClassLongPtrW(desktopWindow(), GCLP_HICONSM));
  EXPECT_NE(classIcon, nullptr);
  EXPECT_NE(classIcon, ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));
}

// The menu as a person uses it: opened by a right click on the icon, closed with nothing run
// (Escape), or an entry chosen (here by keyboard: the separator is skipped).
TEST_F(WinDesktopTest, TrayMenuRunsTheChosenEntryOnly) {
  std::atomic<int> opened{0}, quits{0};
  TrayOptions o;
  o.title = "Hearthplay";
  o.menu = {{"Open Hearthplay", [&] { ++opened; }}, {"", nullptr}, {"Quit", [&] { ++quits; }}};
  auto tray = desktop_->openTray(std::move(o));
  ASSERT_NE(tray, nullptr);
  if (!iconPresent()) GTEST_SKIP() << "Wine's shell here has no notification area";

  // Right-clicks the icon and, once the menu is up, presses `keys` in it.
  auto use = [](std::vector<WPARAM> keys) {
    ::PostMessageW(desktopWindow(), 0x8001, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    if (!waitFor([&] { return (menu = ::FindWindowW(L"#32768", nullptr)) && ::IsWindowVisible(menu); }, 60s)) return false;
    for (WPARAM k : keys) ::PostMessageW(menu, WM_KEYDOWN, k, 0);
    return waitFor([&] { return !::IsWindowVisible(menu); }, 60s);
  };
  runWith([&] {
    EXPECT_TRUE(use({VK_ESCAPE}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opened.load() + quits.load(), 0);
    EXPECT_TRUE(use({VK_DOWN, VK_DOWN, VK_RETURN}));
    EXPECT_TRUE(waitFor([&] { return quits.load() == 1; }, 60s));
    EXPECT_EQ(opened.load(), 0);
  });
}

TEST_F(WinDesktopTest, ClipboardHoldsTheTextAndTheWindowIsRefusedByName) {
  ASSERT_TRUE(desktop_->setClipboard("http://192.168.1.20:8770 \u00e9"));
  ASSERT_TRUE(::OpenClipboard(nullptr));
  std::wstring got;
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) got = p;
    ::GlobalUnlock(h);
  }
  ::CloseClipboard();
  EXPECT_EQ(got, L"http://192.168.1.20:8770 \u00e9");

  auto w = desktop_->openWindow(WindowOptions{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrNoWebView)) << w.error().message();
  // "open" runs whatever it is handed: only web addresses are passed on.
  for (auto bad : {"C:\\Windows\\System32\\cmd.exe", "file:///C:/Windows/System32/cmd.exe", "javascript:alert(1)"})
    EXPECT_FALSE(desktop_->openURL(bad)) << bad;
}

// The person's choice for apps, as Windows' settings write it.
TEST_F(WinDesktopTest, ColourSchemeIsTheAppsChoice) {
  constexpr std::string_view key = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
  std::optional<std::uint32_t> before;
  if (auto v = ReadUserRegistry(key))
    for (const auto& [n, x] : v->numbers)
      if (n == "AppsUseLightTheme") before = x;
  ASSERT_TRUE(WriteUserRegistry(key, {{}, {{"AppsUseLightTheme", 1}}}));
  EXPECT_EQ(desktop_->colorScheme(), ColorScheme::Light);
  ASSERT_TRUE(WriteUserRegistry(key, {{}, {{"AppsUseLightTheme", 0}}}));
  EXPECT_EQ(desktop_->colorScheme(), ColorScheme::Dark);
  ASSERT_TRUE(DeleteUserRegistryValue(key, "AppsUseLightTheme"));
  EXPECT_EQ(desktop_->colorScheme(), ColorScheme::Unknown);
  if (before) (void)WriteUserRegistry(key, {{}, {{"AppsUseLightTheme", *before}}});
}

}  // namespace
}  // namespace hp::platform
