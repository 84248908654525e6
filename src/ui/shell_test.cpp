// The status window for real: WebKitGTK on the test run's display, the page's functions
// called from inside the page, a picture of each theme, close hides, a show request brings
// it back.

#include "ui/shell.h"

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/testing/tempdir.h"
#include "ui/page.h"

// GTK, GLib and WebKit keep process-long caches (types, fonts, themes) they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n"
         "leak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libX11.so\nleak:libepoxy.so\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libnotify.so\nleak:libgdk_pixbuf\nleak:librsvg\n";
}

namespace hp::ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Snapshot sample() {
  Snapshot s;
  s.Name = "Den PC";
  s.Version = "0.5.5-dev+abc";
  s.StartedAt = systemNow() - 3h - 12min;
  s.Now = systemNow();
  s.Port = "8770";
  s.URLs = {"http://192.168.1.20:8770", "http://10.0.0.7:8770"};
  s.LocalURL = "http://localhost:8770";
  s.DataDir = "/nonexistent/data";
  s.LogFile = "/nonexistent/data/hearthplay.log";
  s.People = 4;
  s.Games = 37;
  s.StreamReady = true;
  s.NeedsSetup = true;
  s.SetupCode = "482913";
  s.Playing = NowPlaying{"Mia", "Celeste", "iPad", systemNow() - 25min};
  s.Devices = {Device{"Mia", "#e67e22", "iPad", "192.168.1.31", false, systemNow() - 40min},
               Device{"Sam", "#3498db", "Firefox on Linux", "127.0.0.1", true, systemNow() - 2min}};
  return s;
}

struct Harness {
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Page> page;
  platform::Window* window() { return shell ? shell->window() : page ? page->window() : nullptr; }
  ShowRequests show;
  Context ctx = Context::background().withCancel();
  hp::testing::TempDir data;
  std::thread driver;
};

// Runs `work` on the desktop thread and waits for what it hands to `done`.
template <typename T>
std::optional<T> onDesktop(Harness& r, std::function<void(std::function<void(T)>)> work,
                           std::chrono::seconds limit = 60s) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  r.desktop->post([work, p] { work([p](T v) { p->set_value(std::move(v)); }); });
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

std::string evaluate(Harness& r, const std::string& script) {
  auto got = onDesktop<Result<std::string>>(r, [&r, script](auto done) {
    if (!r.window()) return done(fail("no window"));
    r.window()->evaluate(script, done);
  });
  if (!got) return "<timed out>";
  if (!*got) return "<error: " + got->error().message() + ">";
  return **got;
}

bool visible(Harness& r) {
  auto v = onDesktop<bool>(r, [&r](auto done) { done(r.window() && r.window()->visible()); });
  return v && *v;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel&) const = default;
};

// The colours a picture of the page holds, read back from the PNG file.
std::vector<Pixel> pixels(const fs::path& png, int* width) {
  std::vector<Pixel> out;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto px = *reinterpret_cast<const std::uint32_t*>(d + y * stride + x * 4);
        out.push_back({int(px >> 16 & 255), int(px >> 8 & 255), int(px & 255)});
      }
    *width = w;
  }
  cairo_surface_destroy(s);
  return out;
}

class StatusWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display (the test run starts Xvfb and sets DISPLAY)";
    // No session bus for these: the tray and notifications fail quietly, nothing is started.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (r_.data.path / "no-bus").string()).c_str(), 1);
    Error why("");
    r_.desktop = platform::OpenDesktop(&why);
    if (!r_.desktop) GTEST_SKIP() << "no desktop: " << why.message();
  }

  // Work still queued for the desktop thread when the loop ended runs now, while what it
  // refers to is still alive, not in the next test's loop.
  void TearDown() override {
    if (r_.desktop)
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
  }

  void start(bool background) {
    ShellHost host;
    host.snapshot = [](const Context&) -> Result<Snapshot> { return sample(); };
    host.isLocalURL = [](std::string_view u) {
      return u == "http://localhost:8770" || u == "http://192.168.1.20:8770" || u == "http://10.0.0.7:8770";
    };
    host.wait = [](const Context& ctx, bool* ended) -> std::optional<Error> {
      while (ctx.sleep(1h)) {
      }
      *ended = false;
      return std::nullopt;
    };
    ShellOptions o;
    o.background = background;
    o.show = &r_.show;
    o.dataDir = r_.data.path;
    r_.shell = std::make_unique<Shell>(*r_.desktop, std::move(host), std::move(o));
  }

  // Runs the shell on this (the first) thread while `steps` drive it from another.
  void runWith(std::function<void()> steps) {
    std::optional<Error> err;
    r_.driver = std::thread([this, steps] {
      steps();
      r_.ctx.cancel();
    });
    err = r_.shell->Run(r_.ctx);
    r_.driver.join();
    EXPECT_FALSE(err.has_value());
  }

  // Waits until the page shows the snapshot and has been drawn, then takes its picture.
  std::string pageText() {
    return evaluate(r_, R"(new Promise((ok) => { const check = () =>
        document.getElementById("address").textContent.startsWith("http")
          ? requestAnimationFrame(() => requestAnimationFrame(() => ok(document.body.innerText)))
          : setTimeout(check, 50); check(); }))");
  }

  fs::path picture(const std::string& name) {
    const char* dir = std::getenv("HP_SCREENSHOT_DIR");
    fs::path out = (dir && *dir ? fs::path(dir) : r_.data.path) / name;
    auto done = onDesktop<Result<void>>(r_, [this, out](auto d) { r_.shell->window()->capture(out, d); });
    EXPECT_TRUE(done && *done) << (done && !*done ? done->error().message() : "timed out");
    return out;
  }

  // Drawn, in the theme's colours: its background in the corner, its accent (buttons) and
  // its text colour in solid strokes somewhere.
  void expectPainted(const fs::path& png, Pixel background, Pixel accent, Pixel text) {
    int width = 0;
    auto px = pixels(png, &width);
    ASSERT_FALSE(px.empty()) << png;
    EXPECT_EQ(px[5 * width + 5], background) << "corner of " << png;
    size_t accented = 0, written = 0;
    for (auto p : px) {
      if (p == accent) ++accented;
      if (p == text) ++written;
    }
    EXPECT_GT(accented, 500u) << "no accent colour drawn in " << png;
    EXPECT_GT(written, 200u) << "no text drawn in " << png;
  }

  Harness r_;
};

TEST_F(StatusWindow, ShowsTheSnapshotAndRefusesWhatThePageMayNotDo) {
  ::unsetenv("GTK_THEME");
  start(false);
  runWith([this] {
    ASSERT_TRUE(waitFor([this] { return visible(r_); }, 60s));
    auto text = pageText();
    for (auto want : {"Den PC", "http://192.168.1.20:8770", "http://10.0.0.7:8770", "Celeste", "Mia on iPad",
                      "482 913", "Sam", "This PC", "192.168.1.31", "37", "0.5.5"})
      EXPECT_NE(text.find(want), std::string::npos) << want << " missing from:\n" << text;
    EXPECT_EQ(text.find("0.5.5-dev"), std::string::npos);

    // What the page may not do, through the page's own functions.
    EXPECT_EQ(evaluate(r_, "openURL('https://example.com/').then(() => 'opened', (e) => e.message)"),
              "\"refusing to open that address\"");
    EXPECT_EQ(evaluate(r_, "copyText('x'.repeat(3000)).then(() => 'copied', (e) => e.message)"),
              "\"too long to copy\"");
    EXPECT_EQ(evaluate(r_, "openFolder('log').then(() => 'opened', (e) => e.message)"), "\"there is no log file\"");
    EXPECT_EQ(evaluate(r_, "openFolder('../etc').then(() => 'opened', (e) => e.message)"), "\"unknown folder\"");
    EXPECT_EQ(evaluate(r_, "snapshot().then((s) => s.name + ' ' + s.devices.length)"), "\"Den PC 2\"");

    expectPainted(picture("status-dark.png"), {0x0e, 0x11, 0x16}, {0xff, 0x8a, 0x3d}, {0xe8, 0xeb, 0xf0});

    // Closing hides; the first time leaves the marker of the tray hint.
    onDesktop<bool>(r_, [this](auto done) { r_.shell->window()->requestClose(); done(true); });
    EXPECT_TRUE(waitFor([this] { return !visible(r_) && !r_.shell->WindowVisible(); }, 30s));
    EXPECT_TRUE(fs::exists(r_.data.path / TrayHintMarker));
    // Another start of the program asks to show it again.
    r_.show.request();
    EXPECT_TRUE(waitFor([this] { return visible(r_) && r_.shell->WindowVisible(); }, 30s));
  });
}

TEST_F(StatusWindow, LightVariantAndBackgroundStart) {
  ::setenv("GTK_THEME", "Adwaita", 1);  // a desktop that asks for light
  start(true);
  runWith([this] {
    // -background: the window waits hidden until asked for.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(visible(r_));
    r_.show.request();
    ASSERT_TRUE(waitFor([this] { return visible(r_); }, 60s));
    EXPECT_NE(pageText().find("Den PC"), std::string::npos);
    expectPainted(picture("status-light.png"), {0xf4, 0xf5, 0xf7}, {0xe8, 0x67, 0x1a}, {0x16, 0x1a, 0x20});
  });
  ::unsetenv("GTK_THEME");
}

// The install and uninstall page: the caller's steps started from the page, their progress
// shown, and the window closing by itself only when there is nothing to read.
class SetupWindow : public StatusWindow {
 protected:
  struct Steps {
    std::mutex mu;
    std::optional<bool> startedWith;
    PageState state;
  };

  void startPage(bool uninstall, std::shared_ptr<Steps> steps) {
    PageOptions o;
    o.Uninstall = uninstall;
    o.DataDir = r_.data.path;
    o.Start = [steps](bool wipe) -> Result<void> {
      std::lock_guard lk(steps->mu);
      steps->startedWith = wipe;
      steps->state.Step = "Removing the program";
      return ok();
    };
    o.Status = [steps] {
      std::lock_guard lk(steps->mu);
      return steps->state;
    };
    r_.page = std::make_unique<Page>(*r_.desktop, std::move(o), Logger());
  }

  // Runs the page here while `steps` drive it; true when Run reported a window.
  bool runPage(std::function<void()> steps) {
    r_.driver = std::thread(steps);
    bool shown = r_.page->Run();
    pageEnded_.store(true);
    r_.driver.join();
    return shown;
  }
  std::atomic<bool> pageEnded_{false};
};

TEST_F(SetupWindow, UninstallStartsTheStepsAndStaysOpenForTheNote) {
  auto steps = std::make_shared<Steps>();
  startPage(true, steps);
  EXPECT_TRUE(runPage([&] {
    ASSERT_TRUE(waitFor([this] { return visible(r_); }, 60s));
    EXPECT_EQ(evaluate(r_, "document.getElementById('go').textContent"), "\"Remove Hearthplay\"");
    evaluate(r_, "(document.getElementById('wipe').checked = true, document.getElementById('go').click(), 1)");
    ASSERT_TRUE(waitFor([&] { std::lock_guard lk(steps->mu); return steps->startedWith.has_value(); }, 30s));
    {
      std::lock_guard lk(steps->mu);
      EXPECT_TRUE(*steps->startedWith);  // the box was ticked
    }
    EXPECT_TRUE(waitFor([&] { return evaluate(r_, "document.getElementById('note').textContent").find("Removing the program") != std::string::npos; }, 30s));
    {
      std::lock_guard lk(steps->mu);
      steps->state = PageState{"", "Restart the PC to finish.", true, ""};
    }
    EXPECT_TRUE(waitFor([&] { return evaluate(r_, "document.getElementById('note').textContent") == "\"Restart the PC to finish.\""; }, 30s));
    // A note stays for the person to read.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(visible(r_));
    // Closed from the page (later, so that this call still gets its answer).
    evaluate(r_, "(setTimeout(closeWindow, 100), 1)");
  }));
}

TEST_F(SetupWindow, InstallClosesItselfWhenThereIsNothingToRead) {
  auto steps = std::make_shared<Steps>();
  startPage(false, steps);
  EXPECT_TRUE(runPage([&] {
    ASSERT_TRUE(waitFor([this] { return visible(r_); }, 60s));
    EXPECT_EQ(evaluate(r_, "document.getElementById('go').textContent"), "\"Install\"");
    evaluate(r_, "(document.getElementById('go').click(), 1)");
    ASSERT_TRUE(waitFor([&] { std::lock_guard lk(steps->mu); return steps->startedWith.has_value(); }, 30s));
    {
      std::lock_guard lk(steps->mu);
      EXPECT_FALSE(*steps->startedWith);
      steps->state = PageState{"", "", true, ""};
    }
    // Closes by itself (and Run returns); if it doesn't, the test closes it.
    if (!waitFor([this] { return pageEnded_.load(); }, 60s)) {
      ADD_FAILURE() << "the page stayed open";
      evaluate(r_, "(setTimeout(closeWindow, 100), 1)");
    }
  }));
}

}  // namespace
}  // namespace hp::ui
