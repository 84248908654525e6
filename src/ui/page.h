#pragma once
// The install and uninstall page: one window that runs the caller's steps and shows how
// they go.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "platform/desktop.h"

namespace hp::ui {

// How the steps are going, as the page reads it.
struct PageState {
  std::string Step;
  std::string Note;
  bool Done = false;
  std::string Error;
};
nlohmann::json toJSON(const PageState& s);

struct PageOptions {
  bool Uninstall = false;
  std::filesystem::path DataDir;
  // Starts the steps (for uninstall: whether to delete accounts and settings too).
  std::function<Result<void>(bool)> Start;
  std::function<PageState()> Status;
};

class Page {
 public:
  Page(platform::Desktop& desktop, PageOptions o, Logger log);
  ~Page();
  // Shows the page until it is closed. False when no window could be made (the caller then
  // uses message boxes). On the desktop thread.
  bool Run();
  // Desktop thread, while Run runs.
  platform::Window* window() { return window_.get(); }

 private:
  platform::Desktop& desktop_;
  PageOptions o_;
  Logger log_;
  std::unique_ptr<platform::Window> window_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace hp::ui
