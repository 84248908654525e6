#include "power/power.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace hp::power {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

// The idle loop on a clock of its own: every wait moves the clock one interval on, and the
// run ends after `checks` checks (30 s apart, plus whatever time the PC spent asleep). Only the operating system's parts are stand-ins.
struct IdleRun {
  TimePoint start = fromUnixSeconds(1'800'000'000);
  TimePoint t = start;
  int sleepAfter = 20;
  bool streaming = false;
  bool device = false;
  std::optional<TimePoint> lastLocalInput;  // none: the PC can't tell
  std::vector<minutes> slept;               // when, counted from the start
  std::vector<bool> keepAwake;

  void run(int checks) {
    IdleOptions o;
    o.sleepAfterMinutes = [&] { return sleepAfter; };
    o.streaming = [&] { return streaming; };
    o.devicesPresent = [&] { return device; };
    o.localIdle = [&]() -> std::optional<std::chrono::milliseconds> {
      if (!lastLocalInput) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - *lastLocalInput);
    };
    o.sleep = [&]() -> Result<void> {
      slept.push_back(std::chrono::duration_cast<minutes>(t - start));
      t += 8h;  // a night asleep
      return ok();
    };
    o.keepAwake = [&](bool on) { keepAwake.push_back(on); };
    o.now = [&] { return t; };
    int done = 1;
    o.wait = [&](const Context&, std::chrono::milliseconds d) {
      EXPECT_EQ(d, kDefaultInterval);
      t += d;
      return done++ < checks;
    };
    power::Run(Context::background(), std::move(o));
  }
};

TEST(IdleLoop, SleepsOnlyWhenNothingAndNobodyIsActive) {
  {  // Nobody around: asleep at the first check once 20 minutes are up, and again 20 minutes
     // after waking, never sooner.
    IdleRun r;
    r.run(100);
    EXPECT_EQ(r.slept, (std::vector<minutes>{20min, 20min + 8h + 20min}));
    EXPECT_EQ(r.keepAwake, (std::vector<bool>{true, false}));
  }
  {  // A device connected the whole time.
    IdleRun r;
    r.device = true;
    r.run(360);
    EXPECT_TRUE(r.slept.empty());
  }
  {  // A stream running the whole time.
    IdleRun r;
    r.streaming = true;
    r.run(360);
    EXPECT_TRUE(r.slept.empty());
  }
  {  // Setting 0: never, however long nobody is there.
    IdleRun r;
    r.sleepAfter = 0;
    r.run(360);
    EXPECT_TRUE(r.slept.empty());
    EXPECT_EQ(r.keepAwake, (std::vector<bool>{true, false}));
  }
}

TEST(IdleLoop, LocalInputPutsSleepOff) {
  // No device for the whole hour, but someone used the keyboard 15 minutes in: asleep 20
  // minutes after that input, not after the devices left.
  IdleRun r;
  r.lastLocalInput = r.start + 15min;
  r.run(120);
  ASSERT_FALSE(r.slept.empty());
  EXPECT_EQ(r.slept.front(), 35min);

  // Input older than the last activity doesn't make the idle time longer.
  IdleRun old;
  old.lastLocalInput = old.start - 5h;
  old.run(120);
  ASSERT_FALSE(old.slept.empty());
  EXPECT_EQ(old.slept.front(), 20min);
}

TEST(IdleLoop, AFailedSleepIsRetriedAfterAnotherIdleSpell) {
  TimePoint t = fromUnixSeconds(1'800'000'000);
  const TimePoint start = t;
  std::vector<minutes> tries;
  IdleOptions o;
  o.sleepAfterMinutes = [] { return 30; };
  o.sleep = [&]() -> Result<void> {
    tries.push_back(std::chrono::duration_cast<minutes>(t - start));
    return fail("suspend: access denied");
  };
  o.now = [&] { return t; };
  o.wait = [&](const Context&, std::chrono::milliseconds d) {
    t += d;
    return t < start + 2h;
  };
  power::Run(Context::background(), std::move(o));
  EXPECT_EQ(tries, (std::vector<minutes>{30min, 60min, 90min}));
}

TEST(IdleLoop, EndsWithItsContext) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  std::vector<bool> awake;
  IdleOptions o;
  o.keepAwake = [&](bool on) { awake.push_back(on); };
  o.interval = 1h;
  power::Run(ctx, std::move(o));  // the real wait: returns at once on an ended context
  EXPECT_EQ(awake, (std::vector<bool>{true, false}));
}

TEST(WakeReadiness, ReadsTheWindowsCheck) {
  struct Case {
    std::string output;
    nlohmann::json want;  // the readiness as the admin page gets it
  };
  const Case cases[] = {
      {"", {{"supported", true}, {"found", false}, {"wired", false}, {"wifi", false}, {"magicOn", false}}},
      {"{}\r\n", {{"supported", true}, {"found", false}, {"wired", false}, {"wifi", false}, {"magicOn", false}}},
      {R"({"Name":"Ethernet","Description":"Intel(R) Ethernet Connection I219-V","Mac":"a4-bb-6d-0f-1e-2c","Media":"802.3","Magic":"Enabled"})",
       {{"supported", true},
        {"found", true},
        {"adapter", "Ethernet"},
        {"device", "Intel(R) Ethernet Connection I219-V"},
        {"mac", "A4:BB:6D:0F:1E:2C"},
        {"wired", true},
        {"wifi", false},
        {"magicOn", true}}},
      // Wireless by the medium, by the description, and magic-packet wake switched off or unknown.
      {R"({"Name":"Wi-Fi","Description":"Killer AX1650","Mac":"00-11-22-33-44-55","Media":"Native 802.11","Magic":"Disabled"})",
       {{"supported", true},
        {"found", true},
        {"adapter", "Wi-Fi"},
        {"device", "Killer AX1650"},
        {"mac", "00:11:22:33:44:55"},
        {"wired", false},
        {"wifi", true},
        {"magicOn", false}}},
      {R"({"Name":"WLAN","Description":"Realtek Wireless LAN","Mac":null,"Media":null,"Magic":""})",
       {{"supported", true},
        {"found", true},
        {"adapter", "WLAN"},
        {"device", "Realtek Wireless LAN"},
        {"wired", false},
        {"wifi", true},
        {"magicOn", false}}},
  };
  for (const auto& c : cases) {
    auto r = parseReadiness(c.output);
    ASSERT_TRUE(r) << c.output;
    EXPECT_EQ(toJSON(*r), c.want) << c.output;
  }
  for (std::string bad : {"Get-NetAdapter : not recognized", "[1,2]", "{\"Name\":"}) {
    auto r = parseReadiness(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "couldn't read the network adapter details");
  }
}

TEST(WakeReadiness, EnablingRefusesNamesACommandLineWouldRead) {
  auto cmd = enableCommand("Ethernet 2", "Intel(R) I211 Gigabit Network Connection");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "Set-NetAdapterPowerManagement -Name 'Ethernet 2' -WakeOnMagicPacket Enabled; "
            "powercfg /deviceenablewake 'Intel(R) I211 Gigabit Network Connection'");
  EXPECT_EQ(elevatedParameters(*cmd), "-NoProfile -WindowStyle Hidden -Command \"" + *cmd + "\"");

  const std::pair<std::string, std::string> unsafe[] = {
      {"", "Intel"},         {"Bob's Wi-Fi", "Intel"}, {"Eth\"0", "x"},       {"Eth`0", "x"},
      {"Eth$0", "x"},        {"Eth;0", "x"},           {"Eth0", "Intel\r\n"}, {"Eth0", "a'b"},
  };
  for (const auto& [name, desc] : unsafe) {
    auto r = enableCommand(name, desc);
    ASSERT_FALSE(r) << name << " / " << desc;
    EXPECT_TRUE(is(r.error(), ErrUnsafeName));
    EXPECT_EQ(r.error().message(), "the adapter name has characters we can't use safely");
    EXPECT_FALSE(linuxEnableCommand(name, desc));
  }
  auto lx = linuxEnableCommand("enp3s0", "e1000e");
  ASSERT_TRUE(lx);
  EXPECT_EQ(*lx, (std::vector<std::string>{"ethtool", "-s", "enp3s0", "wol", "g"}));
}

TEST(WakeReadiness, TheWindowsScriptIsSixLines) {
  const std::string s = readinessScript();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
  EXPECT_TRUE(s.starts_with("$ErrorActionPreference='Stop'\n$a = Get-NetAdapter -Physical | "));
  EXPECT_TRUE(s.ends_with("Magic=$m } | ConvertTo-Json -Compress"));
  EXPECT_EQ(readinessArguments(), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", s}));
}

}  // namespace
}  // namespace hp::power
