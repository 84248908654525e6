/*
 * Runs the setup window on the desktop loop until it closes. The page starts the caller's steps
 * through one bound function and reads their state through another, while a watcher thread polls
 * the same state to close the window by itself. Status must therefore cope with calls from that
 * thread too.
 */
#include "ui/page.h"

#include <thread>

#include "ui/pages.h"
#include "ui/shell.h"

namespace hp::ui {
using namespace std::chrono_literals;

nlohmann::json toJSON(const PageState& s) {
  return {{"step", s.Step}, {"note", s.Note}, {"done", s.Done}, {"error", s.Error}};
}

Page::Page(platform::Desktop& desktop, PageOptions o, Logger log)
    : desktop_(desktop), o_(std::move(o)), log_(std::move(log)) {}

// Closures still queued hold their own reference to the flag, so they can test it after the page
// is gone.
Page::~Page() { *alive_ = false; }

bool Page::Run() {
  platform::WindowOptions wo;
  wo.title = "Hearthplay";
  wo.width = 440;
  wo.height = 600;
  wo.page = withTheme(SetupPage(), desktop_.colorScheme() == platform::ColorScheme::Light ? "light" : "dark");
  wo.startScript = std::string(o_.Uninstall ? SetupModeScriptUninstall : SetupModeScriptInstall);
  if (!o_.DataDir.empty()) wo.storageDir = o_.DataDir / "window";
  wo.functions.emplace_back("start", [this](const nlohmann::json& a) -> Result<nlohmann::json> {
    if (!o_.Start) return fail("nothing to start");
    // Just a JSON true as first argument counts; no argument, or the string "true", gives false.
    HP_CHECK(o_.Start(!a.empty() && a[0].is_boolean() && a[0].get<bool>()));
    return nlohmann::json(nullptr);
  });
  wo.functions.emplace_back("state", [this](const nlohmann::json&) -> Result<nlohmann::json> {
    return toJSON(o_.Status ? o_.Status() : PageState{});
  });
  wo.functions.emplace_back("closeWindow", [this](const nlohmann::json&) -> Result<nlohmann::json> {
    // After the answer: the window goes with the page that asked.
    desktop_.post([this, alive = alive_] {
      if (*alive && window_) window_->requestClose();
    });
    return nlohmann::json(nullptr);
  });
  wo.onCloseRequest = [this] {
    closed_.store(true);
    desktop_.quit();
    return true;
  };
  auto w = desktop_.openWindow(std::move(wo));
  if (!w) {
    log_.warn("the setup window can't be shown", {{"err", w.error()}});
    return false;
  }
  window_ = std::move(*w);
  window_->show();

  // Steps that end without anything to read close the window by themselves; a note or an
  // error stays for the person to read.
  std::thread watch([this] {
    while (!closed_.load()) {
      std::this_thread::sleep_for(400ms);
      PageState st = o_.Status ? o_.Status() : PageState{};
      if (!st.Done) continue;
      if (st.Error.empty() && st.Note.empty()) {
        std::this_thread::sleep_for(1500ms);
        desktop_.post([this, alive = alive_] {
          // The person may have closed the window during the pause, so closed_ is checked again.
          if (*alive && window_ && !closed_.load()) window_->requestClose();
        });
      }
      return;
    }
  });
  desktop_.run();
  // The loop can also end without a close request; unless told here, the watcher would hold up the
  // join until the steps are done.
  closed_.store(true);
  watch.join();
  window_.reset();
  return true;
}

}  // namespace hp::ui
