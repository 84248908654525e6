#pragma once
// The PC's own desktop: windows that show an HTML page, a tray icon with a menu, desktop
// notifications, message boxes, the clipboard and "open with the default program". All of it
// lives on one thread, the one that runs the loop (the process's first thread); other
// threads hand work to it with post(), which is the only call they may make (with quit()).
//
// The toolkit behind it is a library of its own: only the program and the desktop tests link
// it, and everything else sees this interface.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace hp::platform {

// A function the page may call by name. It gets the call's arguments (a JSON array) and
// answers JSON, or an error whose text the page's promise is rejected with. Runs on the
// desktop thread.
using PageFunction = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

enum class ColorScheme { Unknown, Dark, Light };

struct WindowOptions {
  std::string title = "Hearthplay";
  int width = 440;  // device-independent units
  int height = 720;
  int minWidth = 0;  // 0 with minHeight 0: the window keeps its size
  int minHeight = 0;
  std::string page;         // one HTML document
  std::string startScript;  // runs before the page's own scripts
  std::filesystem::path storageDir;  // the web view's own data; empty: kept nowhere
  std::vector<std::pair<std::string, PageFunction>> functions;
  // The person asked to close the window: true lets it close, false keeps it (hidden or
  // shown, as the callback left it).
  std::function<bool()> onCloseRequest;
};

// openWindow's answer where this system has nothing to draw a page with at all (as opposed
// to a web view that failed to start): the caller shows its pages in the browser instead.
inline const Error ErrNoWebView = Error::fixed("no web view to show the window in");

class Window {
 public:
  virtual ~Window() = default;
  // Restored, shown and brought to the front.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // What the window's close button does (onCloseRequest decides).
  virtual void requestClose() = 0;
  // Runs `script` in the page once it has loaded and passes on its result as JSON text (a
  // promise is awaited), or the error it threw.
  virtual void evaluate(std::string script, std::function<void(Result<std::string>)> done) = 0;
  // The page as drawn, as a PNG file.
  virtual void capture(std::filesystem::path png, std::function<void(Result<void>)> done) = 0;
};

struct MenuEntry {
  std::string label;             // empty: a separator
  std::function<void()> action;  // runs on the desktop thread
};

struct TrayOptions {
  std::string id = "hearthplay";
  std::string title;  // what the icon says it is doing
  std::vector<MenuEntry> menu;
  std::function<void()> onActivate;  // a primary click, where the panel reports one
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setTitle(std::string_view text) = 0;
};

enum class MessageKind { Info, Error };

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Any thread: runs `work` on the desktop thread soon.
  virtual void post(std::function<void()> work) = 0;
  // Runs the loop until quit().
  virtual void run() = 0;
  // Any thread.
  virtual void quit() = 0;

  virtual Result<std::unique_ptr<Window>> openWindow(WindowOptions o) = 0;
  // Null when the session has no place for tray icons at all.
  virtual std::unique_ptr<Tray> openTray(TrayOptions o) = 0;
  virtual Result<void> notify(std::string_view title, std::string_view text) = 0;
  // Modal; returns when the person has closed it.
  virtual void message(std::string_view text, MessageKind kind) = 0;
  virtual bool confirm(std::string_view text) = 0;
  virtual Result<void> setClipboard(std::string_view text) = 0;
  // An address in the default browser, or a file or folder with its default program.
  virtual Result<void> openURL(std::string_view url) = 0;
  virtual Result<void> openPath(const std::filesystem::path& path) = 0;
  // What the person chose for their desktop, when it says.
  virtual ColorScheme colorScheme() const = 0;
};

// The desktop of this session, or null (with `why`) when there is none: no display, or the
// toolkit can't start on it. Call at most once, from the process's first thread.
using DesktopOpener = std::unique_ptr<Desktop> (*)(Error* why);
std::unique_ptr<Desktop> OpenDesktop(Error* why);

}  // namespace hp::platform
