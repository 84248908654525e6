/*
 * Run() puts the PC to sleep after a stretch without use; the rest reports whether a magic packet
 * can wake it and builds the commands that switch this on. Run() reaches the clock, the activity
 * checks and the sleep action through callbacks in IdleOptions. On the wake side, adapter details
 * come from the platform call or from JSON printed by a PowerShell script, and readinessOf() turns
 * either into the same report. Both command builders pass the adapter's names through
 * checkSafeNames() first.
 */
#include "power/power.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/json.h"
#include "platform/power.h"

namespace hp::power {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Brings both notations to one form: "aa-bb-cc-dd-ee-ff" and "aa:bb:cc:dd:ee:ff" both become
// "AA:BB:CC:DD:EE:FF".
std::string upperMAC(std::string_view mac) {
  std::string out(mac);
  for (char& c : out) c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- the idle loop ----

void Run(const Context& ctx, IdleOptions o) {
  const auto interval = o.interval > std::chrono::milliseconds::zero() ? o.interval : kDefaultInterval;
  const NowFunc now = o.now ? o.now : systemClock();
  // The result of wait is the loop condition below: false ends Run().
  auto wait = o.wait;
  if (!wait) wait = [](const Context& c, std::chrono::milliseconds d) { return c.sleep(d); };

  if (o.keepAwake) o.keepAwake(true);
  // Switches keep-awake off on every way out of Run(), an exception from a callback included. It
  // holds a reference to o.keepAwake, which is valid because o outlives it.
  struct release {
    std::function<void(bool)>& keepAwake;
    ~release() {
      if (keepAwake) keepAwake(false);
    }
  } awake{o.keepAwake};

  TimePoint last = now();
  do {
    bool active = o.streaming && o.streaming();
    if (!active) active = o.devicesPresent && o.devicesPresent();
    const TimePoint t = now();
    if (active) {
      last = t;
      // In a do-while loop, continue jumps to the condition, so an active round still waits for
      // the interval.
      continue;
    }
    // The shorter of the two idle times counts. With a limit of 20 minutes, 30 minutes since the
    // last stream but 2 since the last key press give 2, so the PC stays up. Three hours without a
    // key press, 5 minutes after a stream, give 5. Without a local answer the first time stands
    // alone.
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(t - last);
    if (o.localIdle)
      if (auto local = o.localIdle()) idle = std::min(idle, *local);
    // Asked again each round, so a changed setting takes effect without a restart; 0 or less means
    // never sleep.
    const int m = o.sleepAfterMinutes ? o.sleepAfterMinutes() : 0;
    if (m > 0 && idle >= std::chrono::minutes(m)) {
      // The reset of last below also follows a failed attempt, so the next try comes after another
      // m idle minutes and not on the next round.
      if (o.sleep)
        if (auto r = o.sleep(); !r) o.log.warn("going to sleep failed", {{"err", r.error()}});
      // Idle time starts again from the wake-up.
      last = now();
    }
  } while (wait(ctx, interval));
}

std::optional<std::chrono::milliseconds> LocalIdle() { return platform::LocalIdle(); }

void KeepAwake(bool on, const Logger& log) {
  static std::atomic<bool> told{false};
  // told is exchanged last, so only a failed switch-on uses up the single message; a failed
  // switch-off stays silent.
  if (auto r = platform::KeepAwake(on); !r && on && !told.exchange(true))
    log.info("the PC can't be kept awake from here; its own sleep settings apply", {{"err", r.error()}});
}

// ---- wake readiness ----

nlohmann::json toJSON(const Readiness& r) {
  nlohmann::json j = {{"supported", r.Supported}, {"found", r.Found}};
  if (!r.Adapter.empty()) j["adapter"] = r.Adapter;
  if (!r.Device.empty()) j["device"] = r.Device;
  if (!r.MAC.empty()) j["mac"] = r.MAC;
  j["wired"] = r.Wired;
  j["wifi"] = r.WiFi;
  j["magicOn"] = r.MagicOn;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Readiness readinessOf(const std::optional<AdapterInfo>& a) {
  Readiness r;
  r.Supported = true;
  // No adapter is a normal answer, not an error: Supported is true, Found is false and Error stays
  // empty.
  if (!a || a->name.empty()) return r;
  r.Found = true;
  r.Adapter = a->name;
  r.Device = a->description;
  r.MAC = upperMAC(a->mac);
  r.WiFi = a->wireless;
  r.Wired = !a->wireless;
  r.MagicOn = a->magicOn;
  return r;
}

Result<void> checkSafeNames(std::string_view name, std::string_view description) {
  if (name.empty()) return fail(ErrUnsafeName);
  // These characters could end or change the quoting in enableCommand() and elevatedParameters(),
  // where the names sit in single quotes inside a double-quoted argument. An empty description
  // passes; an empty name does not.
  for (std::string_view s : {name, description})
    if (s.find_first_of("\"'`$;\r\n") != std::string_view::npos) return fail(ErrUnsafeName);
  return ok();
}

Result<std::vector<std::string>> linuxEnableCommand(std::string_view name, std::string_view description) {
  HP_CHECK(checkSafeNames(name, description));
  // "wol g" selects waking on a magic packet. The description is checked but not part of this
  // command.
  return std::vector<std::string>{"ethtool", "-s", std::string(name), "wol", "g"};
}

Readiness System::Check(const Context&) {
  auto a = platform::ActiveNetAdapter();
  // Two levels: a failed query sets Error, while a successful one with an empty optional means no
  // adapter.
  if (!a) {
    Readiness r;
    r.Supported = true;
    r.Error = "couldn't ask the system about the network adapter";
    return r;
  }
  if (!*a) return readinessOf(std::nullopt);
  const auto& n = **a;
  return readinessOf(AdapterInfo{.name = n.name, .description = n.description, .mac = n.mac, .wireless = n.wireless,
                                 .magicOn = n.magicOn});
}

Result<void> System::Enable(const Context& ctx) {
  const Readiness r = Check(ctx);
  // A failed query in Check() leaves Found false as well, so it also ends as ErrNoAdapter.
  if (!r.Found) return fail(ErrNoAdapter);
  HP_TRY(auto argv, linuxEnableCommand(r.Adapter, r.Device));
  return platform::RunElevated(ctx, argv);
}

// ---- the Windows check and switch ----

std::string readinessScript() {
  // The property names in the last statement must match the keys parseReadiness() looks up. The
  // sort key is 1 for 802.11 media and 0 otherwise, so wired adapters come first. With no adapter
  // the script prints "{}", which parses to an empty name and so to Found false.
  static constexpr std::string_view lines[] = {
      "$ErrorActionPreference='Stop'",
      "$a = Get-NetAdapter -Physical | Where-Object { $_.Status -eq 'Up' } | Sort-Object { if ($_.PhysicalMediaType "
      "-like '*802.11*') { 1 } else { 0 } } | Select-Object -First 1",
      "if (-not $a) { '{}'; exit }",
      "$m = ''",
      "try { $m = [string](Get-NetAdapterPowerManagement -Name $a.Name).WakeOnMagicPacket } catch {}",
      "[pscustomobject]@{ Name=$a.Name; Description=$a.InterfaceDescription; Mac=$a.MacAddress; "
      "Media=[string]$a.PhysicalMediaType; Magic=$m } | ConvertTo-Json -Compress",
  };
  std::string out;
  for (auto l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::vector<std::string> readinessArguments() { return {"-NoProfile", "-NonInteractive", "-Command", readinessScript()}; }

Result<Readiness> parseReadiness(std::string_view output) {
  static const Error ErrUnreadable = Error::fixed("couldn't read the network adapter details");
  const auto first = output.find_first_not_of(" \t\r\n");
  // Blank output counts as no adapter; only text that is not a JSON object is an error.
  if (first == std::string_view::npos) return readinessOf(std::nullopt);
  auto v = parseJSON(output);
  if (!v || !v->is_object()) return fail(ErrUnreadable);
  // ConvertTo-Json writes null for what the adapter doesn't say.
  auto text = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AdapterInfo a{.name = text("Name"), .description = text("Description"), .mac = text("Mac")};
  const std::string media = lower(text("Media")), desc = lower(a.description);
  a.wireless = media.find("802.11") != std::string::npos || media.find("wireless") != std::string::npos ||
               desc.find("wi-fi") != std::string::npos || desc.find("wireless") != std::string::npos;
  // "Disabled", any other word and a missing value all count as off.
  a.magicOn = lower(text("Magic")) == "enabled";
  return readinessOf(a);
}

Result<std::string> enableCommand(std::string_view name, std::string_view description) {
  HP_CHECK(checkSafeNames(name, description));
  return "Set-NetAdapterPowerManagement -Name '" + std::string(name) +
         "' -WakeOnMagicPacket Enabled; powercfg /deviceenablewake '" + std::string(description) + "'";
}

std::string elevatedParameters(std::string_view command) {
  // The command goes in unescaped, so it must hold no double quote of its own; enableCommand()
  // ensures that by refusing names that contain one.
  return "-NoProfile -WindowStyle Hidden -Command \"" + std::string(command) + "\"";
}

}  // namespace hp::power
