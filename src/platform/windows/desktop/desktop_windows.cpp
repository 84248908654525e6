// The desktop on Win32: one hidden top-level window on the loop's thread receives the work
// other threads post, the quit request and the notification icon's mouse events; the icon
// is Shell_NotifyIconW's, its menu a pop-up menu, notifications its balloon, message boxes
// MessageBoxW. A hidden top-level window (not a message-only one) is needed because only
// those hear the shell's "TaskbarCreated" broadcast after Explorer restarts.
//
// Windows showing an HTML page need the WebView2 loader, which this build does not carry:
// openWindow answers ErrNoWebView and the shell shows its pages in the browser instead.

#include "platform/windows/win.h"

#include <shellapi.h>
// <windows.h> names its own OpenDesktop (a window station call) as a macro.
#undef OpenDesktop

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/desktop.h"
#include "platform/launch.h"

namespace hp::platform {
namespace {
using win::widen;

constexpr UINT kPostedWork = WM_APP + 0x10;
constexpr UINT kQuitLoop = WM_APP + 0x11;
constexpr UINT kIconMessage = 0x8001;  // the icon's mouse events, from the shell
constexpr UINT kIconId = 1;
constexpr wchar_t kWindowClass[] = L"HearthplayTray";
constexpr wchar_t kWindowTitle[] = L"Hearthplay tray";
constexpr wchar_t kTitle[] = L"Hearthplay";

// The program's icon (resource 1, drawn from the web app's mark) at `side` pixels, else the
// system's default application icon. Shared: the system keeps one copy and frees it with the
// program, so nobody destroys it.
HICON programIcon(int side) {
  if (auto* h = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, side,
                                                side, LR_SHARED)))
    return h;
  return ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512) /* IDI_APPLICATION */);
}

// Copies `text` into a fixed field of the icon record, cut to fit with its end mark.
template <size_t N>
void putText(wchar_t (&field)[N], std::string_view text) {
  std::wstring w = widen(text);
  if (w.size() > N - 1) w.resize(N - 1);
  // A cut between the two halves of a surrogate pair would leave half a character.
  if (!w.empty() && w.size() == N - 1 && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  std::copy(w.begin(), w.end(), field);
  field[w.size()] = L'\0';
}

class WinDesktop;

class WinTray final : public Tray {
 public:
  WinTray(WinDesktop& desktop, HWND hwnd, TrayOptions o);
  ~WinTray() override;
  void setTitle(std::string_view text) override {
    if (text == tip_) return;
    tip_ = std::string(text);
    apply(NIM_MODIFY, nullptr);
  }

  // The icon's record made afresh, with a balloon when `balloon` is given.
  bool apply(DWORD what, const std::pair<std::string_view, std::string_view>* balloon) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    putText(nid.szTip, tip_);
    if (balloon) {
      nid.uFlags |= NIF_INFO;
      nid.dwInfoFlags = NIIF_INFO;
      putText(nid.szInfoTitle, balloon->first);
      putText(nid.szInfo, balloon->second);
    }
    return ::Shell_NotifyIconW(what, &nid) != FALSE;
  }

  void onIcon(LPARAM event) {
    switch (LOWORD(event)) {
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        if (o_.onActivate) o_.onActivate();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        menu();
        break;
      default:
        break;
    }
  }

  // Explorer came back: its icons are gone, ours is added again.
  void readd() { added_ = apply(NIM_ADD, nullptr); }
  bool added() const { return added_; }

 private:
  void menu() {
    HMENU m = ::CreatePopupMenu();
    if (!m) return;
    for (size_t i = 0; i < o_.menu.size(); ++i) {
      const auto& e = o_.menu[i];
      if (e.label.empty()) ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      else ::AppendMenuW(m, MF_STRING, static_cast<UINT_PTR>(i + 1), widen(e.label).c_str());
    }
    // Without the foreground the menu would not close on a click elsewhere.
    ::SetForegroundWindow(hwnd_);
    POINT at{};
    ::GetCursorPos(&at);
    const int chosen = static_cast<int>(::TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr));
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    ::DestroyMenu(m);
    if (chosen > 0 && static_cast<size_t>(chosen) <= o_.menu.size())
      if (auto& a = o_.menu[static_cast<size_t>(chosen) - 1].action) a();
  }

  WinDesktop& desktop_;
  HWND hwnd_;
  TrayOptions o_;
  std::string tip_;
  HICON icon_ = nullptr;
  bool added_ = false;
};

class WinDesktop final : public Desktop {
 public:
  WinDesktop() = default;
  ~WinDesktop() override {
    if (hwnd_) ::DestroyWindow(hwnd_);
    ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
  }

  Result<void> create() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinDesktop::proc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    // The program's own icon wherever the system shows one for its windows.
    wc.hIcon = programIcon(::GetSystemMetrics(SM_CXICON));
    wc.hIconSm = programIcon(::GetSystemMetrics(SM_CXSMICON));
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail(win::lastError("register window class"));
    hwnd_ = ::CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!hwnd_) return fail(win::lastError("create window"));
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    return ok();
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(work));
    }
    // Only a wake-up: the queue is drained whole by whichever one arrives.
    ::PostMessageW(hwnd_, kPostedWork, 0, 0);
  }

  void run() override {
    // A quit that came before the loop ends it at once, and only this once.
    if (quitting_.exchange(false)) return;
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) ::PostMessageW(hwnd_, kPostedWork, 0, 0);
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    quitting_.store(false);
  }

  void quit() override {
    quitting_.store(true);
    ::PostMessageW(hwnd_, kQuitLoop, 0, 0);
  }

  Result<std::unique_ptr<Window>> openWindow(WindowOptions) override {
    return fail(Error().withCause(ErrNoWebView, "this build has no WebView2 to show the window with"));
  }

  std::unique_ptr<Tray> openTray(TrayOptions o) override {
    auto t = std::make_unique<WinTray>(*this, hwnd_, std::move(o));
    tray_ = t.get();
    return t;
  }
  void trayGone(WinTray* t) {
    if (tray_ == t) tray_ = nullptr;
  }

  Result<void> notify(std::string_view title, std::string_view text) override {
    if (!tray_ || !tray_->added()) return fail("notification: there is no tray icon to show it at");
    const std::pair<std::string_view, std::string_view> b{title, text};
    if (!tray_->apply(NIM_MODIFY, &b)) return fail(win::lastError("notification"));
    return ok();
  }

  void message(std::string_view text, MessageKind kind) override {
    ::MessageBoxW(nullptr, widen(text).c_str(), kTitle,
                  (kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK | MB_SETFOREGROUND);
  }

  bool confirm(std::string_view text) override {
    return ::MessageBoxW(nullptr, widen(text).c_str(), kTitle, MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
  }

  Result<void> setClipboard(std::string_view text) override {
    const std::wstring w = widen(text);
    const size_t bytes = (w.size() + 1) * sizeof(wchar_t);
    if (!::OpenClipboard(hwnd_)) return fail(win::lastError("open clipboard"));
    struct Closer {
      ~Closer() { ::CloseClipboard(); }
    } closer;
    ::EmptyClipboard();
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!mem) return fail(win::lastError("allocate clipboard memory"));
    void* p = ::GlobalLock(mem);
    if (!p) {
      auto err = win::lastError("lock clipboard memory");
      ::GlobalFree(mem);
      return fail(err);
    }
    std::memcpy(p, w.c_str(), bytes);
    ::GlobalUnlock(mem);
    if (!::SetClipboardData(CF_UNICODETEXT, mem)) {
      auto err = win::lastError("set clipboard");
      ::GlobalFree(mem);
      return fail(err);
    }
    return ok();  // the clipboard owns the memory now
  }

  Result<void> openURL(std::string_view url) override {
    // "open" runs whatever it is handed; only web addresses go to the browser from here.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return failf("open {}: not a web address", url);
    return OpenURI(std::string(url));
  }

  Result<void> openPath(const std::filesystem::path& path) override { return OpenURI(win::pathText(path)); }

  ColorScheme colorScheme() const override {
    DWORD light = 0, size = sizeof light;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                       L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
      return ColorScheme::Unknown;
    return light ? ColorScheme::Light : ColorScheme::Dark;
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinDesktop*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(h, msg, wp, lp);
    switch (msg) {
      case kPostedWork:
        self->drain();
        return 0;
      case kQuitLoop:
        // A request the loop already ended for (or a run() that ended at once) is spent.
        if (self->quitting_.exchange(false)) ::PostQuitMessage(0);
        return 0;
      case kIconMessage:
        if (self->tray_) self->tray_->onIcon(lp);
        return 0;
      case WM_CLOSE:
        return 0;  // nobody closes this window but its owner
      default:
        if (msg == self->taskbarCreated_ && msg != 0) {
          if (self->tray_) self->tray_->readd();
          return 0;
        }
        return ::DefWindowProcW(h, msg, wp, lp);
    }
  }

  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  HWND hwnd_ = nullptr;
  UINT taskbarCreated_ = 0;
  std::atomic<bool> quitting_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  WinTray* tray_ = nullptr;
};

WinTray::WinTray(WinDesktop& desktop, HWND hwnd, TrayOptions o)
    : desktop_(desktop),
      hwnd_(hwnd),
      o_(std::move(o)),
      tip_(o_.title),
      icon_(programIcon(::GetSystemMetrics(SM_CXSMICON))) {
  // When the shell isn't there yet, its "TaskbarCreated" adds the icon later.
  added_ = apply(NIM_ADD, nullptr);
}

WinTray::~WinTray() {
  if (added_) apply(NIM_DELETE, nullptr);
  desktop_.trayGone(this);
}

}  // namespace

std::unique_ptr<Desktop> OpenDesktop(Error* why) {
  auto d = std::make_unique<WinDesktop>();
  if (auto r = d->create(); !r) {
    if (why) *why = r.error();
    return nullptr;
  }
  return d;
}

}  // namespace hp::platform
