#pragma once
// Sleeping when nobody uses the PC, and waking it over the network.
//
// The idle loop holds the PC awake for as long as the program runs and puts it to sleep itself
// after the configured idle minutes, counting a running stream, any present device and local
// keyboard or mouse use as activity. The wake readiness check finds the adapter a household
// device would send the wake-up packet to and says whether it listens for one; enabling it
// takes one permission prompt on the PC.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace hp::power {

// ---- the idle loop ----

inline constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::seconds(30);

struct IdleOptions {
  std::function<int()> sleepAfterMinutes;  // read on every check; 0 never sleeps
  std::function<bool()> streaming;         // a stream is running
  std::function<bool()> devicesPresent;    // somebody's device was seen lately
  // Time since the last local keyboard or mouse input; none (or nullopt) when the PC can't
  // tell, and then only streams and devices count.
  std::function<std::optional<std::chrono::milliseconds>()> localIdle;
  std::function<Result<void>()> sleep;     // returns once the PC is awake again
  std::function<void(bool)> keepAwake;     // on at start, off on every way out
  NowFunc now;                             // none: the system clock
  std::chrono::milliseconds interval{0};   // not above 0: kDefaultInterval
  // Waits one interval; false once ctx has ended. None: ctx.sleep.
  std::function<bool(const Context&, std::chrono::milliseconds)> wait;
  Logger log;
};

// Checks at once, then every interval, until ctx ends.
void Run(const Context& ctx, IdleOptions opts);

// This PC's own measures and switches, for the application to hand to Run.
std::optional<std::chrono::milliseconds> LocalIdle();
// Keeps the system from sleeping on its own while on; a PC that can't be held is logged once.
void KeepAwake(bool on, const Logger& log);

// ---- wake readiness ----

struct Readiness {
  bool Supported = false;  // the check can run here
  bool Found = false;      // an active physical adapter was found
  std::string Adapter;     // its name
  std::string Device;      // its description
  std::string MAC;         // upper case, bytes separated by ":"
  bool Wired = false;
  bool WiFi = false;
  bool MagicOn = false;    // wakes on a magic packet
  std::string Error;       // why the check failed
};
nlohmann::json toJSON(const Readiness& r);

inline const Error ErrNoAdapter = Error::fixed("no active network adapter was found");
inline const Error ErrUnsafeName = Error::fixed("the adapter name has characters we can't use safely");

class Waker {
 public:
  virtual ~Waker() = default;
  virtual Readiness Check(const Context& ctx) = 0;
  // Asks for wake-on-magic-packet; the outcome shows at the next Check.
  virtual Result<void> Enable(const Context& ctx) = 0;
};

// This PC's adapter and the system's own permission prompt.
class System final : public Waker {
 public:
  Readiness Check(const Context& ctx) override;
  Result<void> Enable(const Context& ctx) override;
};

// The adapter as the system describes it, in the form the Windows check prints it.
struct AdapterInfo {
  std::string name;
  std::string description;
  std::string mac;    // any case, bytes separated by "-" or ":"
  bool wireless = false;
  bool magicOn = false;
};
Readiness readinessOf(const std::optional<AdapterInfo>& adapter);

// Name and description must not carry anything a command line could read as its own syntax.
Result<void> checkSafeNames(std::string_view name, std::string_view description);
// Linux: the ethtool command that turns wake on magic packet on, run with administrator rights.
Result<std::vector<std::string>> linuxEnableCommand(std::string_view name, std::string_view description);

// ---- the Windows check and switch, kept as text so they are checked anywhere ----

// The PowerShell script (six lines joined with line feeds): the first physical adapter that is
// up, wired before wireless, as one compact JSON object, or "{}" when there is none.
std::string readinessScript();
// powershell.exe's arguments for the check.
std::vector<std::string> readinessArguments();
// The script's output as a Readiness; an unreadable output is an error.
Result<Readiness> parseReadiness(std::string_view output);
// The PowerShell command that turns wake on magic packet on for that adapter.
Result<std::string> enableCommand(std::string_view name, std::string_view description);
// powershell.exe's parameters for running that command elevated.
std::string elevatedParameters(std::string_view command);

}  // namespace hp::power
