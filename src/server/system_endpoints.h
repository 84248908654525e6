#pragma once
// The admin endpoints about the PC itself: its name, graphics adapters and addresses, the end
// of the first-run setup, QR codes for its addresses, idle sleep and wake-on-LAN, self-update
// and the firewall permission.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "power/power.h"
#include "server/audit.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "settings/settings.h"
#include "sysinfo/sysinfo.h"

namespace hp::stream {
class Manager;
}  // namespace hp::stream

namespace hp::server {

// Letting other devices reach the server through the system's firewall.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Asks for the rule (a permission prompt on the PC); returns when that step has ended.
  virtual Result<void> Allow(const Context& ctx) = 0;
  // The rule exists.
  virtual bool Present() = 0;
};

// The self-update status as the admin page shows it (all keys always written).
struct UpdateStatus {
  std::string Current;
  std::string Latest;
  std::string State;  // "idle", "checking", ..., "not-installed"
  std::string Error;
  TimePoint LastCheck{};  // the zero instant before the first check
  bool Auto = false;
  bool Available = false;
  bool Dev = false;
  std::string Notes;
};
nlohmann::json toJSON(const UpdateStatus& s);

// What the updater's Check answers while a check, download or swap runs.
inline const Error ErrUpdateBusy = Error::fixed("an update is already in progress");

class Updater {
 public:
  virtual ~Updater() = default;
  // Starts downloading and installing the announced update in the background.
  virtual Result<void> Apply() = 0;
  // Reads the update manifest now; ErrUpdateBusy while another step runs.
  virtual Result<void> Check(const Context& ctx) = 0;
  virtual UpdateStatus Status() = 0;
};

inline constexpr std::size_t kMaxQRTextBytes = 512;
inline constexpr auto kFirewallAttemptLimit = std::chrono::seconds(600);
inline constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

// An absolute http(s) address with a host, at most 512 bytes: what a phone can open.
bool isWebAddress(std::string_view u);

class SystemEndpoints final : public RoutesOf<SystemEndpoints> {
 public:
  struct Options {
    settings::Service* settings = nullptr;               // required
    stream::Manager* stream = nullptr;                   // none: "stream" is null
    std::function<std::vector<std::string>()> urls;      // the server's own LAN addresses
    std::function<std::vector<sysinfo::GPU>()> gpus;     // none: this PC's
    power::Waker* waker = nullptr;                       // none: this PC's own
    Firewall* firewall = nullptr;                        // none: there is no firewall to change
    std::string version;                                 // the program version
    Context bg = Context::background();                  // for the firewall attempt
  };
  SystemEndpoints(Frame& frame, AuditTrail audit, Options opts);
  ~SystemEndpoints() override;

  static std::span<const Route<SystemEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

  // The update manager arrives once, possibly while requests are served; until then (or
  // when it never does) the status is "not-installed".
  void SetUpdater(Updater* u) { updater_.store(u, std::memory_order_release); }

 private:
  void handleSystem(ResponseWriter& w, Request& r);
  void handleSettings(ResponseWriter& w, Request& r);
  void handleSetupDone(ResponseWriter& w, Request& r);
  void handleQR(ResponseWriter& w, Request& r);
  void handlePowerGet(ResponseWriter& w, Request& r);
  void handlePowerSleep(ResponseWriter& w, Request& r);
  void handlePowerEnable(ResponseWriter& w, Request& r);
  void handleUpdateGet(ResponseWriter& w, Request& r);
  void handleUpdateCheck(ResponseWriter& w, Request& r);
  void handleUpdateApply(ResponseWriter& w, Request& r);
  void handleUpdateAuto(ResponseWriter& w, Request& r);
  void handleFirewallGet(ResponseWriter& w, Request& r);
  void handleFirewallAllow(ResponseWriter& w, Request& r);

  nlohmann::json powerJSON(const Context& ctx);
  UpdateStatus updateStatus(const Context& ctx);
  nlohmann::json firewallStatus();

  Frame& frame_;
  AuditTrail audit_;
  Options opts_;
  std::unique_ptr<power::Waker> ownWaker_;
  std::atomic<Updater*> updater_{nullptr};

  // One firewall attempt at a time; the lock also covers the status read, which runs the
  // firewall tool.
  struct firewallTry {
    std::mutex mu;
    bool working = false;
    std::string err;
    std::thread task;  // the last attempt, joined before the next and at the end
  } fw_;
};

}  // namespace hp::server
