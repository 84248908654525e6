// The shell where this system's desktop has no web view (ErrNoWebView, as on Windows): the
// status page is the server's, opened in the browser whenever the window would show; the
// tray is the real one. The desktop is this system's real one; only the browser and the
// web view are stood in for, by a desktop that hands everything else on.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/testing/tempdir.h"
#include "platform/env.h"
#include "ui/shell.h"

#ifndef _WIN32
// GTK and its friends keep process-long caches they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libX11.so\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libnotify.so\nleak:libgdk_pixbuf\nleak:librsvg\n";
}
#endif

namespace hp::ui {
namespace {
using namespace std::chrono_literals;

class NoWebView : public platform::Desktop {
 public:
  explicit NoWebView(std::unique_ptr<platform::Desktop> real) : real_(std::move(real)) {}
  void post(std::function<void()> work) override { real_->post(std::move(work)); }
  void run() override { real_->run(); }
  void quit() override { real_->quit(); }
  Result<std::unique_ptr<platform::Window>> openWindow(platform::WindowOptions) override {
    return fail(Error().withCause(platform::ErrNoWebView, "no web view in this test"));
  }
  std::unique_ptr<platform::Tray> openTray(platform::TrayOptions o) override { return real_->openTray(std::move(o)); }
  Result<void> notify(std::string_view t, std::string_view b) override { return real_->notify(t, b); }
  void message(std::string_view text, platform::MessageKind) override {
    std::lock_guard lk(mu_);
    boxes_.emplace_back(text);
  }
  bool confirm(std::string_view) override { return false; }
  Result<void> setClipboard(std::string_view t) override { return real_->setClipboard(t); }
  Result<void> openURL(std::string_view url) override {
    std::lock_guard lk(mu_);
    opened_.emplace_back(url);
    return ok();
  }
  Result<void> openPath(const std::filesystem::path&) override { return fail("not in this test"); }
  platform::ColorScheme colorScheme() const override { return real_->colorScheme(); }

  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::vector<std::string> boxes() {
    std::lock_guard lk(mu_);
    return boxes_;
  }

 private:
  std::unique_ptr<platform::Desktop> real_;
  std::mutex mu_;
  std::vector<std::string> opened_, boxes_;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class BrowserFallback : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto display = platform::EnvOr("DISPLAY");
    if (display.empty()) GTEST_SKIP() << "no display (the test run starts Xvfb and sets DISPLAY)";
#ifndef _WIN32
    // No session bus: the Linux tray fails quietly and nothing is started for it.
    platform::SetEnvVar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_.path / "no-bus").string());
#endif
    Error why;
    auto real = platform::OpenDesktop(&why);
    if (!real) GTEST_SKIP() << "no desktop: " << why.message();
    desktop_ = std::make_unique<NoWebView>(std::move(real));
  }

  hp::testing::TempDir data_;
  std::unique_ptr<NoWebView> desktop_;
};

TEST_P(BrowserFallback, OpensTheStatusPageInTheBrowserWheneverTheWindowWouldShow) {
  const bool background = GetParam();
  ShellHost host;
  host.snapshot = [](const Context&) -> Result<Snapshot> {
    Snapshot s;
    s.Name = "Den PC";
    s.URLs = {"http://192.168.1.20:8770"};
    s.LocalURL = "http://localhost:8770";
    return s;
  };
  host.isLocalURL = [](std::string_view u) { return u == "http://localhost:8770"; };
  host.wait = [](const Context& ctx, bool* ended) -> std::optional<Error> {
    while (ctx.sleep(1h)) {
    }
    *ended = false;
    return std::nullopt;
  };
  ShowRequests show;
  ShellOptions o;
  o.background = background;
  o.show = &show;
  o.dataDir = data_.path;
  Shell shell(*desktop_, std::move(host), std::move(o));

  Context ctx = Context::background().withCancel();
  std::thread driver([&] {
    // Started in the foreground it opens at once; with -background only when asked.
    const size_t first = background ? 0 : 1;
    EXPECT_TRUE(waitFor([&] { return desktop_->opened().size() == first; }, 60s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(desktop_->opened().size(), first);
    // Another start of the program asks to be shown.
    show.request();
    EXPECT_TRUE(waitFor([&] { return desktop_->opened().size() == first + 1; }, 60s));
    EXPECT_FALSE(shell.WindowVisible());
    ctx.cancel();
  });
  EXPECT_FALSE(shell.Run(ctx).has_value());
  driver.join();
  for (const auto& u : desktop_->opened()) EXPECT_EQ(u, "http://localhost:8770");
  // Not the message-box mode: no box stands in for the window.
  EXPECT_TRUE(desktop_->boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Start, BrowserFallback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Background" : "Foreground"; });

}  // namespace
}  // namespace hp::ui
