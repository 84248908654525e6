/*
 * Finds the window in use through X11 and answers questions about processes from /proc. A query
 * takes the window manager's word for the active window, or follows the input focus, then checks
 * that the window is really there before it looks up its process and whether it fills a monitor.
 * Windows belong to other programs and can vanish between two requests, so X errors are trapped
 * for the whole query and turn the answer into nullopt.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include "platform/foreground.h"
#include "platform/linux/xdisplay_linux.h"

namespace hp::platform {
namespace {

// A window property of 32-bit items (XIDs, atoms, cardinals); empty when absent.
std::vector<unsigned long> property32(Display* d, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Reads at most the first 64 items. If the property has another type, the server reports that
  // type and sends no items, so the result stays empty.
  if (XGetWindowProperty(d, w, prop, 0, 64, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    if (actual == type && format == 32) {
      // Xlib hands 32-bit items over as longs.
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
    }
    XFree(data);
  }
  return out;
}

class XForeground final : public ForegroundQuery {
 public:
  explicit XForeground(x11::DisplayPtr d) : d_(std::move(d)) {
    Display* dp = d_.get();
    netActive_ = XInternAtom(dp, "_NET_ACTIVE_WINDOW", False);
    netPid_ = XInternAtom(dp, "_NET_WM_PID", False);
    netState_ = XInternAtom(dp, "_NET_WM_STATE", False);
    netHidden_ = XInternAtom(dp, "_NET_WM_STATE_HIDDEN", False);
    wmState_ = XInternAtom(dp, "WM_STATE", False);
  }

  std::optional<ForegroundWindow> active(bool checkFullscreen) override {
    Display* d = d_.get();
    // Must be in place before the first request about a foreign window, since Xlib's default
    // handler ends the program on an error such as BadWindow.
    x11::ErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    Window w = None;
    auto prop = property32(d, root, netActive_, XA_WINDOW);
    if (!prop.empty()) {
      w = prop[0];
    } else {
      // No window manager naming the active window: the input focus, up to its top level.
      int revert = 0;
      XGetInputFocus(d, &w, &revert);
      if (w == None || w == PointerRoot) return std::nullopt;
      w = topLevel(w);
    }
    if (w == None || w == root) return std::nullopt;

    // A manager may still name a destroyed window, and window ids get reused: trust only a
    // window that exists and is shown.
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || trap.failed() || attrs.map_state != IsViewable) return std::nullopt;

    ForegroundWindow out;
    out.pid = pidOf(w);
    if (checkFullscreen) out.fullscreen = !minimised(w) && coversMonitor(w, attrs);
    // Checked again because the window may have gone during the lookups above, which would leave a
    // half-true answer.
    if (trap.failed()) return std::nullopt;
    return out;
  }

 private:
  // The focus is often on a child deep inside a window, so this climbs until the parent is the
  // root. The depth limit keeps the climb finite while the tree changes, and a failed query gives
  // None.
  Window topLevel(Window w) {
    Display* d = d_.get();
    for (int depth = 0; depth < 64; ++depth) {
      Window root = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == root || parent == None) return w;
      w = parent;
    }
    return w;
  }

  // Asks the X server first, which knows the process behind a local connection, and then the
  // window's own property. 0 means the process is unknown.
  std::uint32_t pidOf(Window w) {
    Display* d = d_.get();
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    std::uint32_t pid = 0;
    if (XResQueryClientIds(d, 1, &spec, &n, &ids) == Success) {
      for (long i = 0; i < n && pid == 0; ++i) {
        const pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = static_cast<std::uint32_t>(p);
      }
      XResClientIdsDestroy(n, ids);
    }
    if (pid == 0) {
      // Remote clients have no PID for the server; some toolkits name it themselves.
      auto p = property32(d, w, netPid_, XA_CARDINAL);
      if (!p.empty()) pid = static_cast<std::uint32_t>(p[0]);
    }
    return pid;
  }

  // Either sign is enough: the older WM_STATE or the hidden flag in _NET_WM_STATE.
  bool minimised(Window w) {
    Display* d = d_.get();
    auto st = property32(d, w, wmState_, wmState_);
    if (!st.empty() && st[0] == IconicState) return true;
    for (auto a : property32(d, w, netState_, XA_ATOM))
      if (a == netHidden_) return true;
    return false;
  }

  bool coversMonitor(Window w, const XWindowAttributes& attrs) {
    Display* d = d_.get();
    int x = 0, y = 0;
    Window child = None;
    // The position in attrs is relative to the parent, which may be a window manager's frame, so
    // the corner is translated to root coordinates.
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return false;
    const long right = static_cast<long>(x) + attrs.width, bottom = static_cast<long>(y) + attrs.height;
    // The monitor the window overlaps most stands for Windows' "nearest monitor".
    const auto mons = x11::monitors(d);
    const x11::Rect* best = &mons.front();
    // Starting below zero makes the first monitor win even with no overlap; on a tie the earlier
    // one stays.
    long bestArea = -1;
    for (const auto& m : mons) {
      const long w = std::max(0L, std::min(right, static_cast<long>(m.x) + m.width) - std::max<long>(x, m.x));
      const long h = std::max(0L, std::min(bottom, static_cast<long>(m.y) + m.height) - std::max<long>(y, m.y));
      if (w * h > bestArea) {
        bestArea = w * h;
        best = &m;
      }
    }
    // On a 1920x1080 monitor at 0,0, a window of that size at 0,0 covers it. One at 0,30 does not,
    // because its top edge lies below the monitor's.
    return x <= best->x && y <= best->y && right >= best->x + best->width && bottom >= best->y + best->height;
  }

  x11::DisplayPtr d_;
  Atom netActive_ = None, netPid_ = None, netState_ = None, netHidden_ = None, wmState_ = None;
};

// Accepts a whole string of digits above zero: "123" passes, while "self", "12a", "0" and numbers
// too big for 32 bits fail.
bool parsePid(const char* s, std::uint32_t& out) {
  const char* end = s + std::char_traits<char>::length(s);
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end && out > 0;
}

}  // namespace

Result<std::unique_ptr<ForegroundQuery>> ForegroundQuery::open() {
  auto d = x11::openDisplay();
  if (!d) return wrap(d.error(), "foreground window");
  return std::unique_ptr<ForegroundQuery>(new XForeground(std::move(*d)));
}

std::string ProcessPath(std::uint32_t pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts long targets silently, so a result that fills the buffer
  // may be incomplete and is dropped. An empty result also covers a process that has ended or may
  // not be inspected.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool ProcessAlive(std::uint32_t pid) {
  // A zombie has ended even though its entry is still there.
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain ")", so the last one counts. In "42 (sh) S 1" it is
  // at index 6 and the state letter at 8. A process that is gone gives empty text and so false.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// A snapshot: a listed process may have ended by the time it is used. nullopt means /proc couldn't
// be opened, which is different from an empty list.
std::optional<std::vector<std::uint32_t>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  std::vector<std::uint32_t> out;
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid = 0;
    if (parsePid(e->d_name, pid)) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace hp::platform
