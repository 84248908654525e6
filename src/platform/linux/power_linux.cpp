// Power on a Linux desktop: logind over the system bus for keeping awake and sleeping, the X
// screen-saver extension for local idle time, sysfs and the ethtool ioctl for the network
// adapter, pkexec for the one step that needs root.
#include "platform/linux/power_linux.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/linux/xdisplay_linux.h"
#include "platform/process.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

Result<BusPtr> systemBus() {
  sd_bus* b = nullptr;
  if (int r = sd_bus_open_system(&b); r < 0) return fail(Error(std::string("system bus: ") + std::strerror(-r)));
  return BusPtr(b);
}

Error busError(std::string_view what, const sd_bus_error& e, int r) {
  std::string text(what);
  text += ": ";
  text += e.message ? e.message : std::strerror(-r);
  return Error(text);
}

// The inhibitor's descriptor: logind keeps the PC awake until it is closed.
std::mutex awakeMu;
int awakeFd = -1;

}  // namespace

bool PowerServiceReachable() { return static_cast<bool>(systemBus()); }

Result<void> KeepAwake(bool on) {
  std::lock_guard lk(awakeMu);
  if (!on) {
    if (awakeFd >= 0) ::close(awakeFd);
    awakeFd = -1;
    return ok();
  }
  if (awakeFd >= 0) return ok();
  HP_TRY(auto bus, systemBus());
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), kLogind, kLogindPath, kLogindManager, "Inhibit", &e, &reply, "ssss",
                             "sleep:idle", "Hearthplay", "Hearthplay decides when the PC sleeps", "block");
  if (r < 0) {
    auto err = busError("inhibit sleep", e, r);
    sd_bus_error_free(&e);
    return fail(err);
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The message owns the descriptor it carries; ours is a copy.
  int mine = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  sd_bus_message_unref(reply);
  if (mine < 0) return fail(Error("inhibit sleep: no descriptor in the answer"));
  awakeFd = mine;
  return ok();
}

Result<void> Suspend() {
  HP_TRY(auto bus, systemBus());
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // Not interactive: nobody is at the PC to answer a prompt.
  int r = sd_bus_call_method(bus.get(), kLogind, kLogindPath, kLogindManager, "Suspend", &e, nullptr, "b", 0);
  if (r < 0) {
    auto err = busError("suspend", e, r);
    sd_bus_error_free(&e);
    return fail(err);
  }
  return ok();
}

std::optional<std::chrono::milliseconds> LocalIdle() {
  // One connection for the program's life: this is asked twice a minute.
  static std::mutex mu;
  static x11::DisplayPtr display;
  std::lock_guard lk(mu);
  if (!display) {
    // Without a desktop now, a later call tries again.
    auto d = x11::openDisplay();
    if (!d) return std::nullopt;
    display = std::move(*d);
  }
  int eventBase = 0, errorBase = 0;
  if (!XScreenSaverQueryExtension(display.get(), &eventBase, &errorBase)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<std::chrono::milliseconds> idle;
  x11::ErrorTrap trap(display.get());
  if (XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info) && !trap.failed())
    idle = std::chrono::milliseconds(info->idle);
  XFree(info);
  return idle;
}

namespace linuxpower {

namespace {

std::string firstLine(const fs::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

bool magicOnByEthtool(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return false;
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  ethtool_wolinfo wol{};
  wol.cmd = ETHTOOL_GWOL;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(&wol);
  if (::ioctl(s.get(), SIOCETHTOOL, &ifr) < 0) return false;
  return (wol.wolopts & WAKE_MAGIC) != 0;
}

std::optional<NetAdapter> activeAdapterIn(const fs::path& classNet, const MagicQuery& magic) {
  struct candidate {
    NetAdapter a;
    long index = 0;
  };
  std::vector<candidate> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(classNet, ec)) {
    const fs::path dir = entry.path();
    // Virtual interfaces (loopback, bridges, tunnels, containers) have no device behind them.
    if (!fs::exists(dir / "device", ec)) continue;
    if (firstLine(dir / "operstate") != "up") continue;
    candidate c;
    c.a.name = dir.filename().string();
    c.a.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    c.a.mac = firstLine(dir / "address");
    std::error_code lec;
    auto driver = fs::read_symlink(dir / "device" / "driver", lec);
    c.a.description = lec ? std::string() : driver.filename().string();
    try {
      c.index = std::stol(firstLine(dir / "ifindex"));
    } catch (...) {
      c.index = 0;
    }
    found.push_back(std::move(c));
  }
  if (found.empty()) return std::nullopt;
  auto best = std::min_element(found.begin(), found.end(), [](const candidate& x, const candidate& y) {
    if (x.a.wireless != y.a.wireless) return !x.a.wireless;
    if (x.index != y.index) return x.index < y.index;
    return x.a.name < y.a.name;
  });
  NetAdapter a = std::move(best->a);
  a.magicOn = magic && magic(a.name);
  return a;
}

}  // namespace linuxpower

Result<std::optional<NetAdapter>> ActiveNetAdapter() {
  return linuxpower::activeAdapterIn("/sys/class/net", &linuxpower::magicOnByEthtool);
}

Result<void> RunElevated(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Error("nothing to run"));
  ProcessOptions o;
  o.program = "pkexec";
  o.args = argv;
  o.stdoutMode = Output::Discard;
  o.stderrMode = Output::Tail;
  auto done = run(ctx, std::move(o));
  if (!done) return fail(ErrNoPermission);
  // 126: the person dismissed the prompt; 127: not allowed (or no agent to ask).
  if (!done->status.success()) return fail(ErrNoPermission);
  return ok();
}

}  // namespace hp::platform
