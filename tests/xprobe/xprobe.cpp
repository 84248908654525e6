// A small X program standing in for a game: it opens a window (optionally full screen),
// takes the focus and writes every key, button and pointer event it receives, one line each,
// to a log file:
//   ready | key down <keycode> | key up <keycode> | button down <n> | button up <n> | motion <x> <y>
// With --stamp every line starts with the wall-clock time it was received at, in milliseconds
// since the Unix epoch with a microsecond fraction ("1765900000123.456 key down 38"), so a
// sender on the same machine can time the way from its own clock to the window.
// With --focus it also writes "focus out" and "focus in" after "ready" whenever the window loses
// or regains the keyboard, including to a window manager's grab (its Alt+Tab switcher).
// Usage: xprobe --log FILE [--fullscreen] [--title TEXT] [--stamp] [--focus]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

FILE* out = stdout;
bool stamped = false;

[[gnu::format(printf, 1, 2)]] void emit(const char* fmt, ...) {
  if (stamped) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::fprintf(out, "%lld.%03ld ", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000,
                 (ts.tv_nsec / 1000) % 1000);
  }
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
}

}  // namespace

int main(int argc, char** argv) {
  std::string logPath, title = "xprobe";
  bool fullscreen = false, focusLines = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--fullscreen")) fullscreen = true;
    else if (!std::strcmp(argv[i], "--log") && i + 1 < argc) logPath = argv[++i];
    else if (!std::strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
    else if (!std::strcmp(argv[i], "--stamp")) stamped = true;
    else if (!std::strcmp(argv[i], "--focus")) focusLines = true;
  }
  FILE* log = logPath.empty() ? stdout : std::fopen(logPath.c_str(), "a");
  if (!log) return 2;
  out = log;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 100, 100, 640, 480, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask | FocusChangeMask);
  XStoreName(d, w, title.c_str());
  Atom wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &wmDelete, 1);
  if (fullscreen) {
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&full), 1);
  }
  XMapWindow(d, w);
  bool announced = false;
  while (true) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case MapNotify: {
        // Ask the window manager for the focus, as a newly started game does.
        XEvent m{};
        m.xclient.type = ClientMessage;
        m.xclient.window = w;
        m.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        m.xclient.format = 32;
        m.xclient.data.l[0] = 1;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &m);
        XFlush(d);
        break;
      }
      case FocusIn:
        if (!announced) emit("ready\n");
        else if (focusLines && e.xfocus.detail != NotifyPointer) emit("focus in\n");
        announced = true;
        break;
      case FocusOut:
        if (announced && focusLines && e.xfocus.detail != NotifyPointer) emit("focus out\n");
        break;
      case KeyPress: emit("key down %u\n", e.xkey.keycode); break;
      case KeyRelease: emit("key up %u\n", e.xkey.keycode); break;
      case ButtonPress: emit("button down %u\n", e.xbutton.button); break;
      case ButtonRelease: emit("button up %u\n", e.xbutton.button); break;
      case MotionNotify: emit("motion %d %d\n", e.xmotion.x_root, e.xmotion.y_root); break;
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == wmDelete) {
          XCloseDisplay(d);
          return 0;
        }
        break;
      default: break;
    }
    std::fflush(log);
  }
}
