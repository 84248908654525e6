// The install, the uninstall's pieces and the elevated step against a stand-in system in a
// temporary folder: its tools are small scripts that note how they were called.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/testing/tempdir.h"
#include "install/install.h"
#include "platform/env.h"

namespace hp::install {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hp::testing::TempDir;

using hp::testing::readAll;

// The unnamed stream closes at the end of its statement. That matters because Linux refuses to
// execute a file that is still open for writing.
void writeScript(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A stand-in system: HEARTHPLAY_SYSTEM_DIR points at it while the object lives. Each tool
// appends its arguments, one call per line, to calls.txt.
struct StandIn {
  TempDir root;
  // The variable is process-wide and the destructor clears it, so only one StandIn may live at a
  // time.
  explicit StandIn() { platform::SetEnvVar("HEARTHPLAY_SYSTEM_DIR", root.path.string()); }
  ~StandIn() { platform::SetEnvVar("HEARTHPLAY_SYSTEM_DIR", std::nullopt); }
  fs::path calls() const { return root.path / "calls.txt"; }
  // `reply`: shell lines run after the call is noted.
  void tool(const std::string& name, const std::string& reply = "") {
    // "$*" joins the arguments with spaces, so the quoting of a call is lost and expected lines
    // are written without it. Calling tool again for the same name overwrites the script but keeps
    // calls.txt, which lets a test change a tool's behaviour halfway.
    writeScript(root.path / "usr/sbin" / name,
                "echo \"" + name + " $*\" >> '" + calls().string() + "'\n" + reply);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readAll(calls()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Both layouts are checked on one system, which works because PathsFor takes the layout as an
// argument and only joins paths.
TEST(Paths, LayoutsAndSameInstall) {
  auto lin = PathsFor({"/h/.local/share", "/h/.config"}, Layout::Linux);
  EXPECT_EQ(lin.exe, "/h/.local/share/Hearthplay/bin/hearthplay");
  EXPECT_EQ(lin.dir, "/h/.local/share/Hearthplay/bin");
  EXPECT_EQ(lin.menuEntry, "/h/.local/share/applications/hearthplay.desktop");
  EXPECT_EQ(lin.signInEntry, "/h/.config/autostart/hearthplay.desktop");
  auto win = PathsFor({"C:/U/Local", "C:/U/Roaming"}, Layout::Windows);
  EXPECT_EQ(win.exe, fs::path("C:/U/Local") / "Programs" / "Hearthplay" / "hearthplay.exe");
  EXPECT_EQ(win.menuEntry, fs::path("C:/U/Roaming") / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Hearthplay.lnk");

  struct Case {
    fs::path running, installed;
    Layout layout;
    bool same;
  };
  // The first pair differs only in case and slashes and counts as the same on Windows; the second
  // is in another folder. The third needs "bin/.." folded away although /h need not exist, and the
  // last has no running path, which is never a match.
  for (const auto& c : std::vector<Case>{
           {R"(C:\Users\Ann\AppData\Local\Programs\Hearthplay\HEARTHPLAY.EXE)",
            "c:/users/ann/appdata/local/programs/hearthplay/hearthplay.exe", Layout::Windows, true},
           {R"(C:\Users\Ann\Downloads\hearthplay.exe)", R"(C:\Users\Ann\AppData\Local\Programs\Hearthplay\hearthplay.exe)",
            Layout::Windows, false},
           {"/h/.local/share/Hearthplay/bin/../bin/hearthplay", "/h/.local/share/Hearthplay/bin/hearthplay", Layout::Linux, true},
           // Linux file names differ in case.
           {"/h/.local/share/Hearthplay/bin/Hearthplay", "/h/.local/share/Hearthplay/bin/hearthplay", Layout::Linux, false},
           {"", "/h/x", Layout::Linux, false}})
    EXPECT_EQ(IsInstalled(c.running, c.installed, c.layout), c.same) << c.running;
}

// finish must leave the step and notes alone, and a failed result sets Done as well as Error, so a
// reader waiting for Done also learns of failures.
TEST(Job, NotesAndOutcome) {
  Job j;
  j.step("a");
  j.note("one");
  j.note("two");
  EXPECT_FALSE(j.status().Done);
  j.finish(fail("broke"));
  auto s = j.status();
  EXPECT_EQ(s.Step, "a");
  EXPECT_EQ(s.Note, "one\ntwo");
  EXPECT_TRUE(s.Done);
  EXPECT_EQ(s.Error, "broke");
}

TEST(CopyFile, ReplacesThroughNewAndOldAndKeepsTheOldOnFailure) {
  TempDir d;
  const fs::path src = d.path / "download", dst = d.path / "bin" / "hearthplay";
  fs::create_directories(dst.parent_path());
  std::ofstream(src) << "new program";
  std::ofstream(dst) << "old program";
  // A leftover of an interrupted copy is not in the way.
  std::ofstream(fs::path(dst) += ".new") << "half";
  // The "half" left in ".new" has to be removed first, and the old program passes through ".old"
  // on its way out, so neither name may remain afterwards.
  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(readAll(dst), "new program");
  EXPECT_FALSE(fs::exists(fs::path(dst) += ".new"));
  EXPECT_FALSE(fs::exists(fs::path(dst) += ".old"));
  // The source was written as an ordinary file without an execute bit, so the bit can only come
  // from copyFile.
  EXPECT_NE(fs::status(dst).permissions() & fs::perms::owner_exec, fs::perms::none);

  // Opening the source fails before ".new" is created or the destination moved, so the program
  // from the first copy must still be there.
  auto r = copyFile(d.path / "missing", dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(readAll(dst), "new program");
  EXPECT_FALSE(fs::exists(fs::path(dst) += ".new"));
}

TEST(Install, EntriesForAPathWithAnApostropheAndARunningCopyAskedToQuit) {
  // The apostrophe ends up in every path below, so the entries have to carry it through unharmed.
  TempDir home("hp-o'brien-");
  const Paths paths = PathsFor({home.path / "share", home.path / "config"});
  const fs::path download = home.path / "Downloads" / "hearthplay";
  fs::create_directories(download.parent_path());
  std::ofstream(download) << "program v1";

  // A running copy that quits when asked: it lets go of the instance lock.
  TempDir runtime;
  std::mutex mu;
  // The test plays the running copy: it holds the instance lock in a private runtime folder, so a
  // real Hearthplay on the machine is not disturbed.
  auto lock = platform::AcquireInstance(0ms, {runtime.path});
  ASSERT_NE(lock, nullptr);
  std::atomic<int> quits{0};
  auto watcher = platform::WatchSignals(
      Context::background(), [] {},
      [&] {
        // Letting go of the lock is what Install waits for after the signal; without the reset it
        // would have to wait out quitWait, 15 seconds by default. The counter shows that the
        // request came through the signal.
        ++quits;
        std::lock_guard lk(mu);
        lock.reset();
      },
      {runtime.path});
  ASSERT_TRUE(watcher);

  auto mem = std::make_shared<MemorySink>();
  std::vector<std::string> steps;
  InstallOptions o;
  o.version = "9.8.7";
  o.log = Logger(mem);
  o.progress = [&](const std::string& s) { steps.push_back(s); };
  o.paths = paths;
  o.running = download;
  o.instance = {runtime.path};
  ASSERT_TRUE(Install(o)) << mem->text();
  // Checked before the later installs, so it covers the first one only: one signal for one running
  // copy.
  EXPECT_EQ(quits.load(), 1);
  // The whole list is compared, so a step added, renamed or moved in Install has to be changed
  // here too.
  EXPECT_EQ(steps, (std::vector<std::string>{"Closing any running copy", "Copying Hearthplay", "Adding it to the menu",
                                             "Setting it to start when you sign in"}));
  EXPECT_NE(mem->text().find("install: Copying Hearthplay"), std::string::npos);
  EXPECT_EQ(readAll(paths.exe), "program v1");

  const std::string exe = paths.exe.string();
  const std::string menu = readAll(paths.menuEntry);
  EXPECT_NE(menu.find("\nName=Hearthplay\n"), std::string::npos) << menu;
  // The newline right after the closing quote shows that the menu starts the program with no
  // arguments; "--uninstall" belongs to the separate action and "--background" to the sign-in
  // entry.
  EXPECT_NE(menu.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("\nX-Hearthplay-Version=9.8.7\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("[Desktop Action uninstall]\nName=Remove Hearthplay\nExec=\"" + exe + "\" \"--uninstall\"\n"),
            std::string::npos)
      << menu;
  const std::string autostart = readAll(paths.signInEntry);
  EXPECT_NE(autostart.find("\nExec=\"" + exe + "\" \"--background\"\n"), std::string::npos) << autostart;

  // Again from the download: the program is replaced; from the installed copy: kept.
  std::ofstream(download) << "program v2";
  // The download is not the installed file, so copyFile runs again, this time with a previous
  // program to move aside.
  ASSERT_TRUE(Install(o));
  EXPECT_EQ(readAll(paths.exe), "program v2");
  // Now running and installed path are the same, so Install must skip the copy and leave v2 in
  // place while still succeeding.
  o.running = paths.exe;
  ASSERT_TRUE(Install(o));
  EXPECT_EQ(readAll(paths.exe), "program v2");
  EXPECT_FALSE(fs::exists(fs::path(paths.exe) += ".old"));
}

TEST(Install, DesktopEntryQuotesWhatAShellOrTheLauncherWouldRead) {
  TempDir home;
  // As a plain path this ends in: a "b" $c %d\e. The folder is never created, so writing the entry
  // must not depend on the program being there.
  const fs::path odd = home.path / "a \"b\" $c %d\\e";
  platform::ProgramEntry e;
  e.name = "Hearthplay";
  e.exe = odd / "hearthplay";
  e.signInArgs = {"--background"};
  ASSERT_TRUE(platform::WriteSignInEntry(home.path / "x.desktop", e));
  // Quoted for Exec first (\" \$ %% \\), then the value's own escape doubles each backslash.
  const std::string want = "Exec=\"" + home.path.string() + R"(/a \\"b\\" \\$c %%d\\\\e/hearthplay" "--background")";
  EXPECT_NE(readAll(home.path / "x.desktop").find(want + "\n"), std::string::npos) << readAll(home.path / "x.desktop");
}

TEST(Driver, QuietAttemptsStopAtTheFirstSuccess) {
  TempDir d;
  struct Case {
    std::string script;
    bool ok;
    std::size_t attempts;
  };
  // The first installer succeeds at once. The second refuses when its first argument is /quiet, so
  // the next attempt, with other switches, succeeds. The third refuses everything, which shows
  // that the list ends after three attempts.
  for (const auto& c : std::vector<Case>{
           {"exit 0\n", true, 1},
           {"[ \"$1\" = /quiet ] && exit 1\nexit 0\n", true, 2},
           {"exit 1\n", false, 3}}) {
    const fs::path installer = d.path / "setup.sh";
    writeScript(installer, c.script);
    auto mem = std::make_shared<MemorySink>();
    auto r = InstallDriverQuietly(installer, Logger(mem));
    EXPECT_EQ(r.has_value(), c.ok) << c.script;
    std::size_t n = 0;
    // Each attempt logs one line with this phrase, and the comparison adds 1 or 0, so n is the
    // number of attempts.
    for (const auto& l : mem->lines()) n += l.find("controller driver installer") != std::string::npos;
    EXPECT_EQ(n, c.attempts) << mem->text();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "install the controller driver: exit status 1");
    }
  }
}

TEST(Driver, RunsOnlyAVerifiedCopyFromAnAdminOnlyFolder) {
  // Only root can create a folder owned by root, so the ownership checks below can't hold for an
  // ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "the admin-only folder needs root";
  TempDir d;
  const fs::path marker = d.path / "ran";
  const fs::path driver = d.path / "driver.sh";
  // The script writes its own path to the marker, so the marker tells both whether an installer
  // ran and which copy it was.
  writeScript(driver, "echo \"$0\" > '" + marker.string() + "'\n");

  // Refusal goes first: the marker must be absent then, and an earlier accepted run would have
  // left one.
  for (bool accept : {false, true}) {
    fs::path seen;
    Verify verify = [&](const fs::path& copy) -> Result<void> {
      seen = copy;
      struct stat st {};
      EXPECT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      // The mask 077 covers all group and other permissions. With none set, other users can't swap
      // the copy between the check and the run; a mode of 0755 would give 055 here and fail.
      EXPECT_EQ(st.st_mode & 077, 0u);
      if (!accept) return fail("its digest is not the expected one");
      return ok();
    };
    auto r = installDriverSafely(driver, verify, Logger());
    ASSERT_FALSE(seen.empty());
    // Applies to both rounds: the folder goes away whether the copy was refused or run.
    EXPECT_FALSE(fs::exists(seen.parent_path())) << "the temporary folder is left behind";
    if (!accept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "the controller driver installer isn't the expected one, so it wasn't run: its digest is not the "
                "expected one");
      EXPECT_FALSE(fs::exists(marker));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readAll(marker), seen.string() + "\n");  // the checked copy ran, not the original
    }
  }
  // Without a check nothing runs at all.
  fs::remove(marker);
  // The null pointer makes an empty Verify, which has to be treated as a refusal. The marker from
  // the accepted round was removed first, so finding one would mean this call ran the driver.
  EXPECT_FALSE(installDriverSafely(driver, nullptr, Logger()));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ElevatedSetup, FirewallRulesForEachFirewallAndTheControllerDevice) {
  struct Case {
    std::string name;
    std::function<void(StandIn&)> tools;
    std::vector<std::string> firewallCalls;  // the calls after detection
    std::string log;
  };
  // The range comes from the system, so the expected calls are built from it. If it were 32768 to
  // 60999, ufw would get "32768:60999" and firewalld "32768-60999/udp".
  const auto [lo, hi] = platform::EphemeralPorts();
  const std::string udp = std::to_string(lo) + ":" + std::to_string(hi);
  std::vector<std::string> ufw;
  // Private IPv4 networks and the local IPv6 ones: five networks with a tcp and a udp rule each,
  // ten calls in this order.
  for (std::string net : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"}) {
    ufw.push_back("ufw allow proto tcp from " + net + " to any port 8770,443,8443 comment Hearthplay");
    ufw.push_back("ufw allow proto udp from " + net + " to any port " + udp + " comment Hearthplay");
  }
  std::vector<std::string> firewalld;
  // The expected order is to clear first and add after: five rule removals, the service deletion
  // and a reload, then the new service with its ports, the five rules again and a last reload. The
  // colon in an address picks ipv6.
  for (std::string net : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"})
    firewalld.push_back("firewall-cmd --permanent --remove-rich-rule=rule family=\"" +
                        std::string(net.find(':') != std::string::npos ? "ipv6" : "ipv4") + "\" source address=\"" +
                        net + "\" service name=\"hearthplay\" accept");
  firewalld.push_back("firewall-cmd --permanent --delete-service=hearthplay");
  firewalld.push_back("firewall-cmd --reload");
  firewalld.push_back("firewall-cmd --permanent --new-service=hearthplay");
  firewalld.push_back("firewall-cmd --permanent --service=hearthplay --set-short=Hearthplay");
  for (std::string p : {"8770/tcp", "443/tcp", "8443/tcp"})
    firewalld.push_back("firewall-cmd --permanent --service=hearthplay --add-port=" + p);
  firewalld.push_back("firewall-cmd --permanent --service=hearthplay --add-port=" + std::to_string(lo) + "-" +
                      std::to_string(hi) + "/udp");
  // The first five entries are the removals, and each returns as an addition for the same network.
  // The entry is copied before push_back, which may move the vector's storage.
  for (std::size_t i = 0; i < 5; ++i) {
    std::string add = firewalld[i];
    // 18 is the length of "--remove-rich-rule"; the rest of the line, with family and address,
    // stays the same.
    add.replace(add.find("--remove-rich-rule"), 18, "--add-rich-rule");
    firewalld.push_back(add);
  }
  firewalld.push_back("firewall-cmd --reload");

  for (const auto& c : std::vector<Case>{
           {"ufw", [](StandIn& s) { s.tool("ufw", "[ \"$1\" = status ] && echo 'Status: active'\nexit 0\n"); }, ufw,
            "msg=\"firewall rules added\" firewall=ufw"},
           {"firewalld",
            [](StandIn& s) {
              // Detection asks "--state" and looks for "running"; any other call succeeds without
              // output.
              s.tool("firewall-cmd", "[ \"$1\" = --state ] && echo running\nexit 0\n");
              s.tool("ufw", "echo 'Status: active'\n");  // firewalld wins when both are there
            },
            firewalld, "msg=\"firewall rules added\" firewall=firewalld"},
           {"none", [](StandIn& s) { s.tool("ufw", "echo 'Status: inactive'\n"); }, {},
            "no firewall is switched on (ufw or firewalld): nothing to allow"}}) {
    SCOPED_TRACE(c.name);
    StandIn sys;
    c.tools(sys);
    // Both tools succeed silently. They are needed in all three cases, since the controller device
    // is set up even when no firewall is on.
    sys.tool("modprobe");
    sys.tool("udevadm");
    auto mem = std::make_shared<MemorySink>();
    ElevatedOptions o;
    o.exe = "/home/a/.local/share/Hearthplay/bin/hearthplay";
    o.log = Logger(mem);
    ASSERT_TRUE(ElevatedSetup(o)) << mem->text();
    EXPECT_NE(mem->text().find(c.log), std::string::npos) << mem->text();

    auto calls = sys.lines();
    std::vector<std::string> firewall, others;
    for (const auto& l : calls) {
      // The detection queries are left out, so the comparison covers just the calls that change
      // something.
      if (l == "ufw status" || l == "firewall-cmd --state") continue;
      (l.starts_with("ufw") || l.starts_with("firewall-cmd") ? firewall : others).push_back(l);
    }
    EXPECT_EQ(firewall, c.firewallCalls);
    // The order counts: udev must reload its rules before the trigger, or the existing uinput
    // device would be handled by the old ones.
    EXPECT_EQ(others, (std::vector<std::string>{"modprobe uinput", "udevadm control --reload-rules",
                                                "udevadm trigger --action=change --subsystem-match=misc "
                                                "--sysname-match=uinput"}));
    EXPECT_EQ(readAll(sys.root.path / "etc/udev/rules.d/60-hearthplay-uinput.rules"),
              "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", OPTIONS+=\"static_node=uinput\", TAG+=\"uaccess\"\n");
    // modprobe loads the module for now; this file has it loaded again at each boot.
    EXPECT_EQ(readAll(sys.root.path / "etc/modules-load.d/hearthplay-uinput.conf"), "uinput\n");
  }
}

TEST(ElevatedSetup, ProblemsAreJoinedAndRemovalReportsRefusal) {
  StandIn sys;
  // Answers the status query as an active firewall and refuses everything else, so detection
  // succeeds and the rules fail.
  sys.tool("ufw", "[ \"$1\" = status ] && { echo 'Status: active'; exit 0; }\necho 'ERROR: no'; exit 1\n");
  sys.tool("modprobe", "echo 'modprobe: FATAL: Module uinput not found'; exit 1\n");
  auto mem = std::make_shared<MemorySink>();
  ElevatedOptions o;
  o.exe = "/x/hearthplay";
  o.log = Logger(mem);
  auto r = ElevatedSetup(o);
  ASSERT_FALSE(r);
  // One line for the firewall and one for the module: the refused networks don't each add a line,
  // and a failed firewall doesn't keep the uinput step from being tried.
  EXPECT_EQ(r.error().message(), "add the tcp firewall rule: exit status 1\nload the uinput module: exit status 1");
  EXPECT_NE(mem->text().find("msg=\"firewall rule failed\" proto=tcp from=10.0.0.0/8"), std::string::npos) << mem->text();

  // A ufw without IPv6 refuses only those networks: the IPv4 rules are what the home needs.
  sys.tool("ufw", "[ \"$1\" = status ] && { echo 'Status: active'; exit 0; }\ncase \"$*\" in *::*) exit 1;; esac\n");
  // Replaces the failing modprobe from above; otherwise the module error alone would make this
  // setup fail. In the ufw script, *::* matches fc00::/7 and fe80::/10 but none of the IPv4
  // networks.
  sys.tool("modprobe");
  EXPECT_TRUE(ElevatedSetup(o));

  // Removing rules that aren't there is an error for the caller (which only logs it).
  sys.tool("ufw", "[ \"$1\" = status ] && { echo 'Status: active'; exit 0; }\necho 'ERROR: no'; exit 1\n");
  auto removed = RemoveFirewallRules("/x/hearthplay", Logger(mem));
  EXPECT_FALSE(removed);
  EXPECT_NE(mem->text().find("firewall rules not removed (maybe there were none)"), std::string::npos);
  // This is the last protocol of the last network, so removal has to go on through the whole list
  // although ufw refused the earlier deletions.
  EXPECT_NE(sys.lines().back().find("ufw delete allow proto udp from fe80::/10"), std::string::npos);
}

TEST(RunElevated, PromptOutcomes) {
  StandIn sys;
  TempDir d;
  const fs::path step = d.path / "step.sh";
  // Writes to stderr, so finding the text in the log below shows that the elevated program's error
  // output is passed on.
  writeScript(step, "echo \"step $*\" >&2\n");
  struct Case {
    std::string pkexec;
    std::chrono::milliseconds wait;
    std::string err;  // empty: success
  };
  // The fake pkexec first runs the command it is given, as a granted request would. Then it uses
  // pkexec's own codes: 126 for a dismissed prompt, 127 for no authorization or an error. The last
  // one sleeps 5 seconds against a wait of 200 ms.
  for (const auto& c : std::vector<Case>{
           {"exec \"$@\"\n", 60s, ""},
           {"exit 126\n", 60s, "administrator permission was declined"},
           {"exit 127\n", 60s, "start the administrator step: permission was refused or couldn't be asked for"},
           {"exec sleep 5\n", 200ms, "the administrator step didn't finish in time"}}) {
    sys.tool("pkexec", c.pkexec);
    auto mem = std::make_shared<MemorySink>();
    auto r = platform::RunElevated(step, {"--elevated-setup", "--driver", "/p/a b"}, c.wait, Logger(mem));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(mem->text().find("step --elevated-setup --driver /p/a b"), std::string::npos) << mem->text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // Only 126 may count as declined, because performInstall words its note by this error:
      // "skipped" for a choice, "didn't finish" for the rest.
      EXPECT_EQ(is(r.error(), ErrElevationDeclined), c.pkexec == "exit 126\n");
    }
  }
}

TEST(RunElevated, RealPermissionPrompt) {
  if (!fs::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "no system bus here, so polkit can't ask";
  if (!fs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "pkexec (polkit) is not installed";
  // With no one to answer, polkit refuses or the prompt is dismissed: never a success.
  auto r = platform::RunElevated("/bin/true", {}, 60s, Logger());
  // Only the failure is checked, not its message, since a refusal, a dismissal and a timeout each
  // read differently.
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace hp::install
