// The admin system endpoints over loopback: the real server, account and settings services on
// a fresh database. Stand-ins only where the PC itself would be asked (the network adapter,
// the firewall tool) and for the update manager, which is exercised by its own tests.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include <unistd.h>

#include "platform/process.h"
#include "qr/qr.h"
#include "qr/qr_test_util.h"
#include "server/api_test_util.h"
#include "settings/settings.h"

namespace hp::server::testing {
namespace {

namespace fs = std::filesystem;
using store::testing::Rows;

// Stands in for the network adapter. The test sets `readiness` and `enableError` directly, and the
// power handlers reach them through Check and Enable. The mutex is there because those handlers
// run on the server's side while the test keeps its own hold on the same object.
struct FakeWaker : power::Waker {
  power::Readiness Check(const Context&) override {
    std::lock_guard lk(mu);
    return readiness;
  }
  Result<void> Enable(const Context&) override {
    std::lock_guard lk(mu);
    // Counted before the error is looked at, so a refused call counts too. The power test relies
    // on this when it expects 2 after one refusal and one success.
    ++enables;
    if (!enableError.empty()) return fail(Error(enableError));
    return ok();
  }
  std::mutex mu;
  power::Readiness readiness;
  std::string enableError;
  int enables = 0;
};

// The firewall step waits for the person at the PC: here, until the test lets it go.
struct FakeFirewall : Firewall {
  // Blocks the caller the way a permission prompt would. `cv` works in both directions: here it
  // tells the test that an attempt has arrived, and release() uses it to let the attempt go on.
  Result<void> Allow(const Context& ctx) override {
    std::unique_lock lk(mu);
    ++attempts;
    cv.notify_all();
    // The wait gives up `mu` while it sleeps, so Present() can still answer status requests during
    // an attempt.
    cv.wait(lk, [&] { return released || ctx.done(); });
    // Uses up the release, so the next attempt blocks again until the test calls release() once
    // more.
    released = false;
    // Read only after the wait ends. A test can therefore choose the outcome while the attempt is
    // already under way, as long as it does so before release().
    if (!allowError.empty()) return fail(Error(allowError));
    present = true;
    return ok();
  }
  bool Present() override {
    std::lock_guard lk(mu);
    return present;
  }
  // The flag stays set if no attempt is waiting yet, so a release that comes early is not lost:
  // the next Allow() finds it and passes straight through.
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int attempts = 0;
  bool released = false;
  bool present = false;
  std::string allowError;
};

// An update manager whose outcomes are set by the test. An empty `applyError` means Apply succeeds
// and moves the state to "downloading"; `busy` makes Check refuse before it touches the status.
struct FakeUpdater : Updater {
  Result<void> Apply() override {
    if (!applyError.empty()) return fail(Error(applyError));
    status.State = "downloading";
    return ok();
  }
  // Fails in two different ways, because the endpoint treats them differently. Busy means no check
  // was started and becomes a 409. The other failure is also written into `status`, and the
  // endpoint answers 200 with that status. The returned "manifest" text differs from the status
  // text, so a test can tell which one reached the browser.
  Result<void> Check(const Context&) override {
    if (busy) return fail(ErrUpdateBusy);
    status.State = "error";
    status.Error = "the update server couldn't be reached";
    return fail(Error("manifest: connection refused"));
  }
  UpdateStatus Status() override { return status; }
  UpdateStatus status = [] {
    UpdateStatus s;
    s.Current = "0.5.5";
    s.State = "idle";
    s.Auto = true;
    return s;
  }();
  bool busy = false;
  std::string applyError;
};

// Fixture for the admin system endpoints. SetUp prepares the accounts and settings but does not
// serve, so a test can first arrange `waker` and must then call start() itself, before its first
// request.
class SystemAPI : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openAccounts());
    // Works on the same store as the accounts. "Den PC" is the name reported until a test renames
    // the server.
    settingsSvc = std::make_unique<settings::Service>(std::make_shared<settings::StorageOf<store::Store>>(*st), "Den PC");
  }
  // Serves with fixed addresses and graphics adapters, then creates the admin and a member called
  // mel. Leaving `fw` null gives a server with no firewall to change. The version matters only to
  // the update test, which passes one with a hyphen.
  void start(Firewall* fw = nullptr, std::string version = "0.5.5") {
    ServerOptions o;
    o.settings = settingsSvc.get();
    o.urls = [] { return std::vector<std::string>{"http://192.168.1.20:8770", "http://10.0.0.7:8770"}; };
    o.gpus = [] {
      return std::vector<sysinfo::GPU>{{"NVIDIA GeForce RTX 4070", "nvidia"}, {"Intel(R) UHD Graphics 770", "intel"}};
    };
    o.waker = &waker;
    o.firewall = fw;
    o.version = std::move(version);
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("Firefox on Windows"));
    memberSession = person("member", "mel").second;
  }
  // Reads the audit rows straight from the database file, oldest first. The filter keeps only
  // settings events, so rows written by account setup don't disturb the comparison.
  Rows audit() const {
    return store::testing::raw(dir.path / "hearthplay.db",
                               "SELECT user_id, event, detail FROM audit_log WHERE event LIKE 'settings.%' ORDER BY id");
  }

  std::unique_ptr<settings::Service> settingsSvc;
  FakeWaker waker;
  FakeFirewall fw;  // outlives the server, whose attempt may still hold it
  std::string memberSession;
};

TEST_F(SystemAPI, OverviewNameAndSetup) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto s = call("GET", "/api/admin/system", adminSession);
  ASSERT_EQ(s.status, 200) << s.body;
  // Compares the whole object, so an unexpected extra key fails as well. "stream" is null because
  // start() sets no stream manager, and "secureUrl" is missing because the handler adds it only
  // when there is one.
  EXPECT_EQ(json(s), (nlohmann::json{{"serverName", "Den PC"},
                                     {"gpus",
                                      {{{"name", "NVIDIA GeForce RTX 4070"}, {"vendor", "nvidia"}},
                                       {{"name", "Intel(R) UHD Graphics 770"}, {"vendor", "intel"}}}},
                                     {"urls", {"http://192.168.1.20:8770", "http://10.0.0.7:8770"}},
                                     {"setupDone", false},
                                     {"stream", nullptr}}));
  EXPECT_EQ(s.header("Cache-Control"), "no-store");

  // Members see none of it.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/admin/system"}, {"GET", "/api/admin/power"}, {"GET", "/api/admin/update"},
           {"GET", "/api/admin/firewall"}, {"POST", "/api/admin/setup-done"}, {"GET", "/api/admin/qr?u=http://x/"}}) {
    // A signed-in member is recognised but refused, 403. With no session at all the answer is 401.
    EXPECT_EQ(call(method, path, memberSession).status, 403) << path;
    EXPECT_EQ(call(method, path, "").status, 401) << path;
  }

  // Outer spaces are dropped and inner runs shrink to one, so "  Living   room  " is stored as
  // "Living room". The reply carries the stored form, not the text that was sent.
  auto renamed = call("PUT", "/api/admin/settings", adminSession, R"({"serverName":"  Living   room  "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json(renamed), (nlohmann::json{{"serverName", "Living room"}}));
  EXPECT_EQ(json(call("GET", "/api/admin/system", adminSession))["serverName"], "Living room");

  struct Bad {
    std::string body;
    std::vector<std::string> headers;
    std::string error;
  };
  // The 41 letters are one more than the longest name allowed. An unknown member and a number in
  // place of the text fail earlier, while the body is read, and so get the general message.
  for (const auto& b : std::vector<Bad>{
           {R"({"serverName":""})", {}, "the name must be 1 to 40 characters"},
           {R"({"serverName":")" + std::string(41, 'x') + "\"}", {}, "the name must be 1 to 40 characters"},
           {R"({"serverName":"x","extra":1})", {}, "malformed request"},
           {R"({"serverName":7})", {}, "malformed request"},
       }) {
    auto r = call("PUT", "/api/admin/settings", adminSession, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(errorText(r), b.error) << b.body;
  }
  // Built by hand to send a text/plain body. The session cookie and the X-Hearthplay header are in
  // place, which leaves the content type as the only thing to refuse.
  Call plain;
  plain.method = "PUT";
  plain.url = fmt::format("http://127.0.0.1:{}/api/admin/settings", http->port());
  plain.headers = {"X-Hearthplay: 1", "Content-Type: text/plain", "Cookie: hearthplay_session=" + adminSession};
  plain.body = R"({"serverName":"Nope"})";
  plain.sendBody = true;
  auto notJSON = request(plain);
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(errorText(notJSON), "expected a JSON body");
  // None of the refused bodies changed the name.
  EXPECT_EQ(json(call("GET", "/api/admin/system", adminSession))["serverName"], "Living room");
  // One rename happened, by the admin, with nothing else said.
  EXPECT_EQ(audit(), (Rows{{std::to_string(adminID), "settings.rename", ""}}));

  auto done = call("POST", "/api/admin/setup-done", adminSession);
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(json(call("GET", "/api/admin/system", adminSession))["setupDone"], true);
}

// Reads the picture's unit squares back into modules for zbarimg.
std::string readSVGBack(const std::string& svg) {
  std::smatch box;
  // Without a view box the result is a text that can't equal an address, so the caller's
  // comparison fails with a readable reason.
  if (!std::regex_search(svg, box, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\""))) return "<no view box>";
  // Only the width is read, since the picture is square. The side includes the quiet zone, and so
  // do the square positions.
  const int side = std::stoi(box[1]);
  std::vector<std::uint8_t> dark(static_cast<std::size_t>(side) * side, 0);
  // Group 1 is x and group 2 is y. With a side of 33, "M4 5h1v1h-1z" marks index 5 * 33 + 4 = 169.
  // Only single squares drawn in exactly this form are found; modules merged into a wider shape
  // would be read as light.
  std::regex square("M(\\d+) (\\d+)h1v1h-1z");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it)
    dark[std::stoi((*it)[2]) * side + std::stoi((*it)[1])] = 1;
  return qr::testing::ReadBack(side, [&](int x, int y) { return dark[y * side + x] != 0; });
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum must not be given a negative value.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST_F(SystemAPI, QRCodeOfAnAddress) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string u = "https://mypc.example:8443/";
  auto r = call("GET", "/api/admin/qr?u=" + escapeQuery(u), adminSession);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // Encodes the same text here to learn how many modules the code has, rather than fixing a number
  // in the test.
  auto code = qr::Encode(u);
  ASSERT_TRUE(code);
  // A 4-module quiet zone on each side.
  EXPECT_NE(r.body.find(fmt::format("viewBox=\"0 0 {0} {0}\"", code->size + 8)), std::string::npos) << r.body;
  // Reading the picture back needs a reader on the machine. Without one, only the headers and the
  // size are checked.
  if (qr::testing::HaveReader()) {
    EXPECT_EQ(readSVGBack(r.body), u);
  }

  // The longest address a code is made for, and one byte more.
  const std::string longest = "http://192.168.1.20:8770/?" + std::string(512 - 26, 'a');
  ASSERT_EQ(longest.size(), 512u);
  auto atLimit = call("GET", "/api/admin/qr?u=" + escapeQuery(longest), adminSession);
  EXPECT_EQ(atLimit.status, 200);
  if (qr::testing::HaveReader()) {
    EXPECT_EQ(readSVGBack(atLimit.body), longest);
  }

  for (const std::string& bad : std::vector<std::string>{"", "ftp://x", "/relative", "http://", "http:///path", "https:mypc", "mailto:a@b",
                                "javascript:alert(1)", "http://[::1", longest + "a"}) {
    auto b = call("GET", "/api/admin/qr?u=" + escapeQuery(bad), adminSession);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(errorText(b), "not a web address") << bad;
  }
  // A missing `u` is treated like an empty one.
  auto none = call("GET", "/api/admin/qr", adminSession);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(errorText(none), "not a web address");
}

// Covers the sleep choices and the wake-on-LAN answers. The adapter is described before start(),
// and the same `wake` object is expected in the first and last full answers, since changing the
// sleep time must not affect it.
TEST_F(SystemAPI, SleepChoicesAndWakeReadiness) {
  waker.readiness.Supported = waker.readiness.Found = waker.readiness.Wired = true;
  waker.readiness.Adapter = "enp5s0";
  waker.readiness.Device = "e1000e";
  waker.readiness.MAC = "A4:BB:6D:0F:1E:2C";
  ASSERT_NO_FATAL_FAILURE(start());
  const nlohmann::json wake = {{"supported", true}, {"found", true},  {"adapter", "enp5s0"}, {"device", "e1000e"},
                               {"mac", "A4:BB:6D:0F:1E:2C"}, {"wired", true}, {"wifi", false},    {"magicOn", false}};
  auto g = call("GET", "/api/admin/power", adminSession);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(json(g), (nlohmann::json{{"sleepAfterMinutes", 0}, {"choices", {0, 30, 60, 120}}, {"wake", wake}}));

  auto set = call("PUT", "/api/admin/power/sleep", adminSession, R"({"minutes":60})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json(set)["sleepAfterMinutes"], 60);
  EXPECT_EQ(settingsSvc->SleepAfterMinutes(ctx), 60);
  // These are well-formed whole numbers, so they get past the body reader and are refused for not
  // being on the list of choices.
  for (std::string body : {R"({"minutes":45})", R"({"minutes":-30})", R"({"minutes":1000000000})"}) {
    auto bad = call("PUT", "/api/admin/power/sleep", adminSession, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(errorText(bad), "pick 30 minutes, 1 hour, 2 hours, or off") << body;
  }
  // These fail in the body reader instead: a text, a number written with a fraction and exponent,
  // and an unknown member.
  for (std::string body : {R"({"minutes":"30"})", R"({"minutes":1.5e3})", R"({"hours":1})"})
    EXPECT_EQ(errorText(call("PUT", "/api/admin/power/sleep", adminSession, body)), "malformed request") << body;
  // Still the 60 set earlier: none of the refused requests reached the setting.
  EXPECT_EQ(settingsSvc->SleepAfterMinutes(ctx), 60);
  auto off = call("PUT", "/api/admin/power/sleep", adminSession, R"({"minutes":0})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(json(off), (nlohmann::json{{"sleepAfterMinutes", 0}, {"choices", {0, 30, 60, 120}}, {"wake", wake}}));

  // The waker's own words are passed on to the browser with a 409.
  waker.enableError = "the adapter name has characters we can't use safely";
  auto refused = call("POST", "/api/admin/power/enable", adminSession);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorText(refused), "the adapter name has characters we can't use safely");
  waker.enableError.clear();
  auto asked = call("POST", "/api/admin/power/enable", adminSession);
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(json(asked), (nlohmann::json{{"asked", true}}));
  EXPECT_EQ(waker.enables, 2);
}

TEST_F(SystemAPI, UpdatesWithoutAndWithAnUpdateManager) {
  // The hyphen in the version is what makes "dev" true. No update manager is set yet, so the
  // status is put together from the version and the settings alone.
  ASSERT_NO_FATAL_FAILURE(start(nullptr, "0.6.0-beta"));
  const nlohmann::json notInstalled = {{"current", "0.6.0-beta"}, {"latest", ""},     {"state", "not-installed"},
                                       {"error", ""},             {"lastCheck", "0001-01-01T00:00:00Z"},
                                       {"auto", true},            {"available", false}, {"dev", true},
                                       {"notes", ""}};
  auto g = call("GET", "/api/admin/update", adminSession);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(json(g), notInstalled);
  // Checking without an update manager is not an error: nothing is checked and the plain status
  // comes back. Applying, just below, is refused.
  EXPECT_EQ(json(call("POST", "/api/admin/update/check", adminSession)), notInstalled);
  auto apply = call("POST", "/api/admin/update/apply", adminSession);
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(errorText(apply), "this copy of Hearthplay isn't installed, so it can't update itself");
  auto autoOff = call("PUT", "/api/admin/update/auto", adminSession, R"({"auto":false})");
  ASSERT_EQ(autoOff.status, 200) << autoOff.body;
  EXPECT_EQ(json(autoOff)["auto"], false);
  // The choice is kept in the settings, so it is stored even when there is no update manager.
  EXPECT_FALSE(settingsSvc->AutoUpdate(ctx));
  EXPECT_EQ(errorText(call("PUT", "/api/admin/update/auto", adminSession, R"({"auto":"no"})")), "malformed request");

  FakeUpdater up;
  // The manager is set while the server is already running, and the following requests use it.
  srv->SetUpdater(&up);
  auto checked = call("POST", "/api/admin/update/check", adminSession);
  EXPECT_EQ(checked.status, 200);  // the failure is part of the status
  EXPECT_EQ(json(checked)["state"], "error");
  EXPECT_EQ(json(checked)["error"], "the update server couldn't be reached");
  // Set after the failed check, so this request takes the path where a check can't start at all.
  up.busy = true;
  auto busy = call("POST", "/api/admin/update/check", adminSession);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(errorText(busy), "an update is already in progress");
  up.applyError = "someone is streaming";
  auto streaming = call("POST", "/api/admin/update/apply", adminSession);
  EXPECT_EQ(streaming.status, 409);
  EXPECT_EQ(errorText(streaming), "someone is streaming");
  up.applyError.clear();
  auto applying = call("POST", "/api/admin/update/apply", adminSession);
  EXPECT_EQ(applying.status, 202);
  EXPECT_EQ(json(applying)["state"], "downloading");
  srv->SetUpdater(nullptr);  // `up` goes before the server
}

TEST_F(SystemAPI, NoFirewallToChange) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto g = call("GET", "/api/admin/firewall", adminSession);
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(json(g), (nlohmann::json{{"supported", false}, {"allowed", false}, {"working", false}}));
  auto a = call("POST", "/api/admin/firewall/allow", adminSession);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(errorText(a), "there is no Windows Firewall to change on this PC");
}

TEST_F(SystemAPI, OneFirewallAttemptAtATime) {
  ASSERT_NO_FATAL_FAILURE(start(&fw));
  // Polls the status until the attempt is over. After 2000 tries it returns null, so the
  // comparison fails instead of the test hanging.
  auto waitUntilDone = [&] {
    for (int i = 0; i < 2000; ++i) {
      auto s = json(call("GET", "/api/admin/firewall", adminSession));
      if (s["working"] == false) return s;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(json(call("GET", "/api/admin/firewall", adminSession)),
            (nlohmann::json{{"supported", true}, {"allowed", false}, {"working", false}}));

  auto first = call("POST", "/api/admin/firewall/allow", adminSession);
  EXPECT_EQ(first.status, 202);
  // Certain to be true, because the attempt can't finish before release() is called.
  EXPECT_EQ(json(first)["working"], true);
  auto second = call("POST", "/api/admin/firewall/allow", adminSession);
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(json(second)["working"], true);
  {
    // Waits until the attempt is inside Allow(). The two requests above return without waiting for
    // that, as the attempt runs on its own thread.
    std::unique_lock lk(fw.mu);
    fw.cv.wait(lk, [&] { return fw.attempts > 0; });
  }
  // Must come before release(): the attempt reads it as soon as it is let go.
  fw.allowError = "the permission prompt was refused";
  fw.release();
  EXPECT_EQ(waitUntilDone(), (nlohmann::json{{"supported", true},
                                             {"allowed", false},
                                             {"working", false},
                                             {"error", "Hearthplay wasn't allowed through the firewall: the "
                                                       "permission prompt was refused"}}));
  EXPECT_EQ(fw.attempts, 1);  // the second request started nothing
  // No wait is needed here. The server writes this line under the same lock that its status takes,
  // so a status that shows the attempt as over means the line is already logged.
  EXPECT_NE(logs->text().find("allowing through the firewall failed"), std::string::npos);

  // A new attempt clears the old failure, and this one is allowed.
  fw.allowError.clear();
  auto third = call("POST", "/api/admin/firewall/allow", adminSession);
  // Compared as a whole, so an "error" left over from the first attempt would fail here.
  EXPECT_EQ(json(third), (nlohmann::json{{"supported", true}, {"allowed", false}, {"working", true}}));
  // May run before the new thread reaches its wait; the fake remembers the release, so the attempt
  // still goes through.
  fw.release();
  EXPECT_EQ(waitUntilDone(), (nlohmann::json{{"supported", true}, {"allowed", true}, {"working", false}}));
  EXPECT_EQ(fw.attempts, 2);
}

}  // namespace
}  // namespace hp::server::testing
