#pragma once
// The desktop shell: the tray icon and the status window, run on the process's first thread
// until the program ends. Where the system has no web view at all (platform::ErrNoWebView)
// the status page is the server's own, opened in the default browser wherever the window
// would have been shown; where a web view exists but fails to start, a message box with the
// address takes the window's place. Errors that stop the program are message boxes either way.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/desktop.h"
#include "ui/ui.h"

namespace hp::ui {

// The page with its colours chosen ("dark" or "light").
std::string withTheme(std::string_view page, std::string_view theme);

// Requests to show the window (another start of the program asks for it). One slot: a
// request while one waits is dropped, and asking never blocks.
class ShowRequests {
 public:
  void request();
  // Waits for a request; false when ctx ended first.
  bool take(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// What the shell needs from the running application.
struct ShellHost {
  std::function<Result<Snapshot>(const Context&)> snapshot;
  std::function<bool(std::string_view)> isLocalURL;
  // Waits until ctx ends (nullopt, ended false) or the application ends by itself (its
  // error, ended true).
  std::function<std::optional<Error>(const Context&, bool* ended)> wait;
};

struct ShellOptions {
  bool background = false;  // start with the tray alone
  ShowRequests* show = nullptr;
  std::filesystem::path dataDir;  // the window's storage and the tray-hint marker
  Logger log;
  // The tray's Quit: ends the whole program (the process context).
  std::function<void()> quit;
};

class Shell {
 public:
  Shell(platform::Desktop& desktop, ShellHost host, ShellOptions o);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs until ctx ends, the tray's Quit, or the application ends (its error is returned).
  // On the desktop thread.
  std::optional<Error> Run(const Context& ctx);

  // Any thread.
  bool WindowVisible() const { return visible_.load(); }
  void Show();

  // Desktop thread, while Run runs: the status window (null in message-box mode).
  platform::Window* window() { return window_.get(); }
  // The bound functions, as the page calls them.
  Result<nlohmann::json> call(std::string_view name, const nlohmann::json& args);

 private:
  // Work for the desktop thread that is dropped once this shell is gone (work posted late
  // may run in a later loop).
  void post(std::function<void()> work);
  void showOnDesktop();
  void openInBrowser();
  void onHide();
  void refreshTip();

  platform::Desktop& desktop_;
  ShellHost host_;
  ShellOptions o_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<platform::Tray> tray_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> quitting_{false};
  std::atomic<bool> boxOpen_{false};
  bool messageMode_ = false;
  bool browserMode_ = false;
  std::string lastTip_;
  std::string noWindowAddress_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace hp::ui
