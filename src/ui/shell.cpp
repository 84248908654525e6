/*
 * Keeps a tray icon up and shows the PC's status in a window, in the browser when no web view
 * exists, or in a message box when the window fails for another reason. Run opens the tray, picks
 * one of these three modes, then blocks in the desktop loop until the program ends. Helper threads
 * never touch the window or tray themselves; they post work to the desktop thread. The page calls
 * back through call, which answers from a fresh host snapshot or passes checked arguments to the
 * desktop.
 */
#include "ui/shell.h"

#include <fstream>
#include <thread>

#include "ui/pages.h"

namespace hp::ui {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ShowRequests::request() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Requests made before a take collapse into one, since pending_ is a flag and not a count. A
// pending request wins over a cancelled context; false means cancelled with nothing pending.
bool ShowRequests::take(const Context& ctx) {
  CancelHook hook(ctx, [this] {
    // Taking the lock keeps this wake-up from falling between the waiter's test of ctx.done() and
    // its sleep, where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ctx.done(); });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

// With theme "dark", the opening tag becomes <html lang="en" data-theme="dark". A page without
// that exact tag comes back unchanged.
std::string withTheme(std::string_view page, std::string_view theme) {
  std::string p(page);
  const std::string tag = "<html lang=\"en\"";
  if (auto at = p.find(tag); at != std::string::npos)
    p.insert(at + tag.size(), " data-theme=\"" + std::string(theme) + "\"");
  return p;
}

Shell::Shell(platform::Desktop& desktop, ShellHost host, ShellOptions o)
    : desktop_(desktop), host_(std::move(host)), o_(std::move(o)) {}

Shell::~Shell() { *alive_ = false; }

void Shell::post(std::function<void()> work) {
  // The work carries its own reference to the flag, so it can still test it after the Shell is
  // gone, and is then dropped.
  desktop_.post([alive = alive_, work = std::move(work)] {
    if (*alive) work();
  });
}

void Shell::Show() {
  post([this] { showOnDesktop(); });
}

// Does nothing until Run has settled on a mode, so a tray click before that is ignored.
void Shell::showOnDesktop() {
  if (quitting_.load()) return;
  if (window_) {
    window_->show();
    visible_.store(true);
    return;
  }
  if (browserMode_) {
    openInBrowser();
    return;
  }
  if (!messageMode_) return;
  // At most one box at a time; the box runs its own loop, so the tray still answers.
  bool expected = false;
  if (!boxOpen_.compare_exchange_strong(expected, true)) return;
  desktop_.message(noWindowText(noWindowAddress_), platform::MessageKind::Info);
  boxOpen_.store(false);
}

void Shell::openInBrowser() {
  auto s = host_.snapshot(Context::background().withTimeout(2s));
  if (!s || s->LocalURL.empty()) return;
  if (auto r = desktop_.openURL(s->LocalURL); !r) o_.log.warn("couldn't open the browser", {{"err", r.error()}});
}

void Shell::onHide() {
  visible_.store(false);
  // The marker file limits the tray hint to once per data folder. It is written before the
  // notification, so a failed notification is not retried; if it can't be created, this hide gives
  // no hint and the next one tries again.
  auto marker = o_.dataDir / TrayHintMarker;
  std::error_code ec;
  if (o_.dataDir.empty() || fs::exists(marker, ec)) return;
  {
    std::ofstream f(marker);
    if (!f) return;  // shown again next time rather than never
  }
  fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (auto r = desktop_.notify("Hearthplay", TrayHintText); !r)
    o_.log.warn("couldn't show the tray notification", {{"err", r.error()}});
}

void Shell::refreshTip() {
  auto s = host_.snapshot(Context::background().withTimeout(2s));
  if (!s) return;
  auto tip = statusTip(*s);
  if (tip == lastTip_ || !tray_) return;
  lastTip_ = tip;
  tray_->setTitle(tip);
}

Result<nlohmann::json> Shell::call(std::string_view name, const nlohmann::json& args) {
  // A missing or non-string argument becomes an empty string, which the checks below then judge.
  auto text = [&](size_t i) -> std::string {
    return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
  };
  if (name == "snapshot") {
    HP_TRY(auto s, host_.snapshot(Context::background().withTimeout(2s)));
    return toJSON(s);
  }
  if (name == "copyText") {
    auto t = text(0);
    HP_CHECK(checkCopyText(t));
    HP_CHECK(desktop_.setClipboard(t));
    return nlohmann::json(nullptr);
  }
  if (name == "openURL") {
    auto u = text(0);
    HP_CHECK(checkOpenURL(u, host_.isLocalURL));
    HP_CHECK(desktop_.openURL(u));
    return nlohmann::json(nullptr);
  }
  if (name == "openFolder") {
    HP_TRY(auto s, host_.snapshot(Context::background().withTimeout(2s)));
    HP_TRY(auto path, folderTarget(text(0), s.DataDir, s.LogFile));
    HP_CHECK(desktop_.openPath(path));
    return nlohmann::json(nullptr);
  }
  return fail("no such function");
}

std::optional<Error> Shell::Run(const Context& parent) {
  auto first = host_.snapshot(Context::background().withTimeout(2s));
  if (!first) return first.error();
  noWindowAddress_ = firstAddress(*first);
  // A child context, so Quit and the end of the loop stop the helpers without cancelling the
  // caller's.
  Context ctx = parent.withCancel();

  // The tray first: with -background it is all there is.
  platform::TrayOptions to;
  to.title = lastTip_ = statusTip(*first);
  to.menu = {{"Open Hearthplay", [this] { showOnDesktop(); }},
             {"Open in browser", [this] { openInBrowser(); }},
             {"", nullptr},
             {"Quit", [this, ctx] {
                // Quit doesn't stop the loop directly: cancelling wakes the helper in host_.wait,
                // which then calls desktop_.quit().
                if (o_.quit) o_.quit();
                ctx.cancel();
              }}};
  to.onActivate = [this] { showOnDesktop(); };
  tray_ = desktop_.openTray(std::move(to));

  std::vector<std::thread> helpers;
  helpers.emplace_back([this, ctx] {
    while (ctx.sleep(5s)) post([this] { refreshTip(); });
  });
  if (o_.show)
    helpers.emplace_back([this, ctx] {
      while (o_.show->take(ctx)) Show();
    });

  platform::WindowOptions wo;
  wo.title = "Hearthplay";
  wo.width = 440;
  wo.height = 720;
  wo.minWidth = 380;
  wo.minHeight = 560;
  // Dark unless the desktop asks for light; the toolkit's own guess is not a choice.
  wo.page = withTheme(StatusPage(), desktop_.colorScheme() == platform::ColorScheme::Light ? "light" : "dark");
  if (!o_.dataDir.empty()) wo.storageDir = o_.dataDir / "window";
  for (auto name : {"snapshot", "copyText", "openURL", "openFolder"})
    wo.functions.emplace_back(name, [this, n = std::string(name)](const nlohmann::json& a) { return call(n, a); });
  // Closing only hides the window, so it can be shown again from the tray; once quitting_ is set,
  // the close goes through.
  wo.onCloseRequest = [this] {
    if (quitting_.load()) return true;
    window_->hide();
    onHide();
    return false;
  };
  auto w = desktop_.openWindow(std::move(wo));
  if (!w && is(w.error(), platform::ErrNoWebView)) {
    // Nothing here can draw the page: the server's own pages in the browser stand in for it
    // (the tray, "Open Hearthplay" and another start open them); errors keep their boxes.
    o_.log.warn("no window on this PC; opening the status page in the browser instead", {{"err", w.error()}});
    browserMode_ = true;
    if (!o_.background) Show();
  } else if (!w) {
    o_.log.warn("the window can't be shown; falling back to a message box", {{"err", w.error()}});
    messageMode_ = true;
    // Posted, not called, because the box would otherwise hold Run here before the remaining
    // helper and the main loop start.
    if (!o_.background) Show();
  } else {
    window_ = std::move(*w);
    if (!o_.background) showOnDesktop();
  }

  // Ends the loop when the program is told to stop or the application ends by itself.
  std::optional<Error> appErr;
  helpers.emplace_back([this, ctx, &appErr] {
    bool ended = false;
    auto err = host_.wait(ctx, &ended);
    if (ended) appErr = err;
    // Set before quit() so that a late show request does nothing and a close request is no longer
    // turned into a hide.
    quitting_.store(true);
    desktop_.quit();
  });

  desktop_.run();
  // The loop may also end without the wait helper; without this cancel the joins could block
  // forever. Joining comes before the return because that helper writes appErr, a local of this
  // function.
  ctx.cancel();
  for (auto& t : helpers) t.join();
  visible_.store(false);
  window_.reset();
  tray_.reset();
  return appErr;
}

}  // namespace hp::ui
