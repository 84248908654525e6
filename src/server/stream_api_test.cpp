// The stream endpoints over loopback: the real server, account, library and stream services
// on a fresh database, the real FFmpeg for readiness, and an in-memory browser connection
// (the WebRTC peer has its own tests).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/test_util.h"
#include "core/json.h"
#include "library/library.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/api_test_util.h"
#include "server/testclient.h"
#include "store/store.h"
#include "store/test_util.h"
#include "stream/stream.h"

namespace hp::server::testing {
namespace {

using namespace std::chrono_literals;
using store::testing::Rows;

// A PC without a desktop: the test picture is streamed, input goes nowhere.
struct QuietPlatform : stream::Platform {
  Result<stream::AudioParams> CaptureAudio(const Context&, stream::ByteSink) override { return fail("no sound here"); }
  bool ControllerDriver() override { return false; }
  bool Desktop() override { return false; }
  std::string Display() override { return ""; }
  // Hands back a check to be called later, and that check always says the game is in front.
  std::function<bool()> GameInFront(const library::Game&) override {
    return [] { return true; };
  }
  bool GameRunning(const stream::gameProc&) override { return true; }
  Result<void> Launch(const library::Launch&) override { return ok(); }
  Result<std::unique_ptr<stream::Injector>> NewInjector() override {
    return std::unique_ptr<stream::Injector>(new stream::nopInjector());
  }
  stream::Size ScreenSize() override { return {640, 360}; }
  // Blocks until the context is cancelled and then fails with its error, so no game process is
  // ever found and the wait ends only with the context.
  Result<stream::gameProc> WaitForGame(const Context& ctx, const library::Game&) override {
    ctx.wait();
    return fail(ctx.err());
  }
  std::vector<platform::GPU> GPUs() override { return {}; }
};

// A connection that answers at once and is never used.
class IdleConn : public stream::PeerConn {
 public:
  // This text is what a successful start returns to the browser as "sdp", so the tests can compare
  // the whole answer.
  const std::string& answer() const override { return answer_; }
  stream::RtpTrackParams videoTrack() const override { return {.payloadType = 104, .ssrc = 1}; }
  stream::RtpTrackParams audioTrack() const override { return {}; }
  bool baseline() const override { return true; }
  Result<void> pushVideo(std::span<const std::uint8_t>) override { return ok(); }
  Result<void> pushAudio(std::span<const std::uint8_t>) override { return ok(); }
  Result<void> sendStatus(std::string_view) override { return ok(); }
  void close() override {}

 private:
  std::string answer_ = "v=0 answer";
};

// Holds one game, one stream manager and four people: the admin, two members and a restricted
// profile. The manager starts out not ready; tests that need a running stream call ready() first.
class StreamAPI : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openAccounts());

    openLibrary({{"10", "Alpha"}});
    ASSERT_TRUE(lib->Rescan(ctx));
    auto games = lib->Games(ctx, true, std::nullopt);
    // The count is checked before front() is called, which needs a non-empty list, and the tests
    // rely on Alpha being the only game.
    ASSERT_TRUE(games && games->size() == 1);
    gameID = games->front().ID;

    stream::Manager::Options mo;
    mo.dataDir = (dir.path / "data").string();
    mo.log = Logger(logs, Level::Debug);
    mo.plat = std::make_shared<QuietPlatform>();
    // Fixed rather than taken from the machine, so the controller help text is the Linux one
    // wherever the tests run.
    mo.os = "linux";
    // Replaces the real WebRTC peer. The offer "garbage" takes the failure path, and any other
    // offer gets an idle connection at once.
    mo.peers = [](const Context&, const stream::PeerRequest& pr, stream::PeerEvents) -> Result<std::unique_ptr<stream::PeerConn>> {
      if (pr.offer == "garbage") return fail("the browser's stream request couldn't be read: not SDP");
      return std::unique_ptr<stream::PeerConn>(new IdleConn());
    };
    manager = std::make_unique<stream::Manager>(std::move(mo));

    ServerOptions o;
    // The server only borrows both services; the fixture keeps owning them. Both are needed,
    // because without a library the server adds no stream endpoints even when a stream manager is
    // given.
    o.library = lib.get();
    o.stream = manager.get();
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("Firefox on Windows"));
    std::tie(memberID, memberSession) = person("member", "mel", kPhone);
    otherSession = person("member", "max", kPhone).second;
    std::tie(kidID, kidSession) = person("restricted", "kid", kPhone);
  }
  // The base fixture is torn down before the manager is shut down. The null check covers a set-up
  // that stopped before the manager was made.
  void TearDown() override {
    ApiTest::TearDown();
    if (manager) manager->Shutdown();
  }

  // FFmpeg found and an encoder chosen; false (and the test skipped) without FFmpeg.
  bool ready() {
    if (stream::findFFmpeg("", "").empty()) return false;
    // Init starts the encoder probe and waitProbe blocks until it is done; reading the status
    // earlier could see the manager still unready. If the probe ends without an encoder, the
    // failure is recorded and the caller skips the rest.
    manager->Init(ctx);
    manager->waitProbe();
    EXPECT_TRUE(manager->Status().Ready) << manager->Status().Message;
    return manager->Status().Ready;
  }

  // Fills in a valid offer and game only where the key is absent, so a case can still send an
  // empty "sdp" on purpose. An empty {} arrives as JSON null, which becomes an object at the first
  // assignment.
  Reply start(const std::string& session, nlohmann::json body) {
    if (!body.contains("sdp")) body["sdp"] = "v=0 offer";
    if (!body.contains("gameId")) body["gameId"] = gameID;
    return call("POST", "/api/stream/start", session, body.dump());
  }
  Rows audit() const {
    return store::testing::raw(dir.path / "hearthplay.db",
                               "SELECT user_id, event, detail FROM audit_log WHERE event LIKE 'stream.%' ORDER BY id");
  }

  static constexpr const char* kPhone = "Chrome on Android";
  std::unique_ptr<stream::Manager> manager;
  std::int64_t gameID = 0, memberID = 0, kidID = 0;
  std::string memberSession, otherSession, kidSession;
};

// ready() is deliberately not called, so this runs without FFmpeg and sees the manager as it is
// before Init.
TEST_F(StreamAPI, NotReadyAndTheAdminJobs) {
  auto s = call("GET", "/api/stream/status", memberSession);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(json(s)["ready"], false);
  EXPECT_EQ(json(s)["reason"], "ffmpeg");
  EXPECT_TRUE(json(s)["active"].is_null());
  // A Linux PC without a controller driver says what to do, not which Windows driver to install.
  EXPECT_EQ(json(s)["controllerDriver"], false);
  // A missing "driverHelp" reads as empty text, so the search finds nothing and the check fails
  // instead of throwing.
  EXPECT_NE(json(s).value("driverHelp", "").find("/dev/uinput"), std::string::npos) << s.body;
  EXPECT_EQ(call("GET", "/api/stream/status", "").status, 401);

  auto r = start(memberSession, {});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(errorText(r), "streaming isn't ready on this PC yet");

  for (const char* path : {"/api/admin/stream/ffmpeg", "/api/admin/stream/driver"}) {
    EXPECT_EQ(call("POST", path, memberSession).status, 403) << path;
    auto a = call("POST", path, adminSession);
    EXPECT_EQ(a.status, 202) << path << " " << a.body;
    EXPECT_TRUE(json(a).contains("ffmpegDownload") && json(a).contains("driverDownload")) << a.body;
  }
  // One row for each accepted job, in the order of the loop above; the member's refused calls left
  // none.
  EXPECT_EQ(audit(), (Rows{{std::to_string(adminID), "stream.download-ffmpeg", ""},
                           {std::to_string(adminID), "stream.install-driver", ""}}));
}

TEST_F(StreamAPI, SettingsAndTheGameAreCheckedFirst) {
  if (!ready()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)";
  struct Case {
    // The bad values sit just past the limits: height 4321, 121 frames and bitrate 150001 are
    // refused, while the last case sends exactly 4320, 120 and 150000 and starts. That case has to
    // succeed, because the checks after the loop expect the member's stream to be running. Wrong
    // types, fractions and unknown keys fail earlier, while the body is read, and so get the other
    // text. Wrapped into a signed number, the huge game id would have become -1.
    nlohmann::json body;
    long status;
    std::string error;
  } cases[] = {
      {{{"sdp", ""}}, 400, "bad stream settings"},
      {{{"height", -1}}, 400, "bad stream settings"},
      {{{"height", 4321}}, 400, "bad stream settings"},
      {{{"fps", 121}}, 400, "bad stream settings"},
      {{{"bitrate", 150001}}, 400, "bad stream settings"},
      {{{"bitrate", -5}}, 400, "bad stream settings"},
      {{{"height", "720"}}, 400, "malformed request"},
      {{{"fps", 30.5}}, 400, "malformed request"},
      {{{"volume", 3}}, 400, "malformed request"},
      {{{"gameId", 999}}, 404, "game not found"},
      // Past the signed 64-bit range: refused as they are, not wrapped round to negatives.
      {{{"gameId", 18446744073709551615ull}}, 400, "malformed request"},
      {{{"bitrate", 9223372036854775808ull}}, 400, "malformed request"},
      {{{"sdp", "garbage"}}, 400, "the browser's stream request couldn't be read: not SDP"},
      {{{"height", 4320}, {"fps", 120}, {"bitrate", 150000}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = start(memberSession, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(errorText(r), c.error) << c.body.dump();
  }
  // No body at all is told apart from a malformed one by its error text.
  auto text = call("POST", "/api/stream/start", memberSession, std::nullopt);
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(errorText(text), "expected a JSON body");
  EXPECT_NE(logs->text().find("stream didn't start"), std::string::npos);

  // A restricted player sees only the allowed collections, so the game is not there for them.
  EXPECT_EQ(start(kidSession, {}).status, 404);
  // The refused requests since then must not have disturbed the stream that the last case started.
  ASSERT_TRUE(manager->Status().Active);
  EXPECT_EQ(manager->Status().Active->User, "mel");
}

TEST_F(StreamAPI, OneStreamBusyAnswerTakeOverAndStop) {
  if (!ready()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)";
  // Stopping is harmless to repeat: with no stream there is nobody to protect, so even a member
  // gets 204.
  EXPECT_EQ(call("POST", "/api/stream/stop", memberSession).status, 204);  // nothing streams

  auto first = start(memberSession, {{"height", 720}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json(first), (nlohmann::json{{"sdp", "v=0 answer"}}));

  auto busy = start(otherSession, {});
  EXPECT_EQ(busy.status, 409);
  auto b = json(busy);
  // The sentence is put together from the running stream: its player, the game's title and the
  // device the player signed in with.
  EXPECT_EQ(b["error"], "mel is playing Alpha on Chrome on Android");
  EXPECT_EQ(b["canTakeOver"], false);
  EXPECT_EQ(b["active"]["user"], "mel");
  EXPECT_EQ(b["active"]["gameId"], gameID);

  auto adminBusy = start(adminSession, {{"takeOver", false}});
  EXPECT_EQ(adminBusy.status, 409);
  // The flag only says that this person could take over. Without "takeOver" in the request even an
  // admin gets 409 and the stream goes on.
  EXPECT_EQ(json(adminBusy)["canTakeOver"], true);
  auto notAdmin = start(otherSession, {{"takeOver", true}});
  // A member asking to take over is treated like any other busy start.
  EXPECT_EQ(notAdmin.status, 409);

  auto stopOther = call("POST", "/api/stream/stop", otherSession);
  EXPECT_EQ(stopOther.status, 403);
  EXPECT_EQ(errorText(stopOther), "only the person playing, or an admin, can do that");

  auto take = start(adminSession, {{"takeOver", true}});
  ASSERT_EQ(take.status, 200) << take.body;
  auto status = json(call("GET", "/api/stream/status", memberSession));
  // The stream now belongs to the admin, with the admin's own device; the member's was replaced,
  // not joined.
  EXPECT_EQ(status["active"]["user"], "ada");
  EXPECT_EQ(status["active"]["device"], "Firefox on Windows");

  EXPECT_EQ(call("POST", "/api/stream/stop", adminSession).status, 204);
  EXPECT_TRUE(json(call("GET", "/api/stream/status", memberSession))["active"].is_null());
  // Only the two successful starts are logged. The take-over counts as an ordinary start, and
  // neither the refusals nor the stops add a "stream." row.
  EXPECT_EQ(audit(), (Rows{{std::to_string(memberID), "stream.start", "Alpha"},
                           {std::to_string(adminID), "stream.start", "Alpha"}}));
}

TEST_F(StreamAPI, UsedUpPlayTimeRefusesARestrictedStart) {
  if (!ready()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)";
  auto c = st->CreateCollection(ctx, "Kids");
  ASSERT_TRUE(c);
  // The game has to be in a collection the child may see; otherwise the start would end in 404 and
  // never get to the time limit.
  ASSERT_TRUE(st->AddToCollection(ctx, c->ID, gameID));
  ASSERT_TRUE(st->SetAllowedCollections(ctx, kidID, std::vector<std::int64_t>{c->ID}));
  ASSERT_TRUE(accounts->SetDailyMinutes(ctx, adminID, kidID, 1));
  // The 60 added here uses up the one-minute allowance. The day is worked out from the fixture's
  // clock instead of the real date, so that the play time falls on the server's current day.
  ASSERT_TRUE(accounts->AddPlayTime(ctx, kidID, localDay(fromUnixSeconds(clock.load())), 60));

  auto r = start(kidSession, {});
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(errorText(r).empty());
  EXPECT_FALSE(manager->Status().Active);  // no stream was attempted
  EXPECT_TRUE(audit().empty());
}

// With every service present every route is registered: each guarded one refuses a visitor
// who isn't signed in, and each admin one refuses members and child profiles, before its
// handler looks at anything. (The people endpoints' full role table runs without the library.)
TEST_F(StreamAPI, EveryGuardedRouteRefusesTheWrongPeople) {
  // The table comes from the running server, so a newly added route is tested here without
  // changing this test.
  const auto& routes = srv->routeTable();
  int guarded = 0;
  for (const auto& route : routes) {
    // A pattern is the method, one space and the path: "PUT /api/admin/secure" splits into "PUT"
    // and "/api/admin/secure".
    auto sp = route.pattern.find(' ');
    const std::string method = route.pattern.substr(0, sp);
    std::string path = route.pattern.substr(sp + 1);
    // Puts a sample value in place of every known placeholder so that the path can be requested.
    // The inner loop repeats until none is left, and it ends because no value contains a
    // placeholder. A route with a new placeholder name needs an entry here, or its path is
    // requested with the braces still in it.
    for (auto [wild, value] : {std::pair{"{id}", "1"}, {"{token}", "x"}, {"{kind}", "cover"}, {"{game}", "1"}})
      for (auto at = path.find(wild); at != std::string::npos; at = path.find(wild))
        path.replace(at, std::string_view(wild).size(), value);
    // The guards are letters in one string: "S" asks for a signed-in person and "SA" for an admin
    // as well, so admin routes go through both checks below.
    const bool signedIn = route.guards.find('S') != std::string::npos;
    const bool admin = route.guards.find('A') != std::string::npos;
    // An empty object would be a poor request for many routes, which doesn't matter: the guard has
    // to answer before the body is looked at.
    const std::optional<std::string> body = method == "GET" || method == "DELETE" ? std::nullopt : std::optional<std::string>("{}");
    if (signedIn) {
      ++guarded;
      auto r = call(method, path, "", body);
      EXPECT_EQ(r.status, 401) << route.pattern << " " << r.body;
    }
    if (admin)
      for (const auto& who : {memberSession, kidSession}) {
        auto r = call(method, path, who, body);
        EXPECT_EQ(r.status, 403) << route.pattern << " " << r.body;
        // The exact text shows that the guard refused. A handler can answer 403 too, as stopping
        // somebody else's stream does, but in other words.
        EXPECT_EQ(errorText(r), "only an admin can do that") << route.pattern;
      }
  }
  // The game, collection, override and stream routes are all among them.
  EXPECT_GE(guarded, 39) << routes.size() << " routes";
  // None of the refused requests got far enough to log a stream event.
  EXPECT_TRUE(audit().empty());
}

// The listener reads a body before routing, with the cap the groups' route tables declare;
// each route the server answers reads with its own row's cap.
TEST_F(StreamAPI, EveryRouteReadsItsBodyWithItsOwnCap) {
  const auto& routes = srv->routeTable();
  for (const auto& route : routes) {
    auto sp = route.pattern.find(' ');
    const std::string method = route.pattern.substr(0, sp);
    std::string path = route.pattern.substr(sp + 1);
    for (auto [wild, value] : {std::pair{"{id}", "1"}, {"{token}", "x"}, {"{kind}", "cover"}, {"{game}", "1"}})
      for (auto at = path.find(wild); at != std::string::npos; at = path.find(wild))
        path.replace(at, std::string_view(wild).size(), value);
    // The limit comes from the tables listed in bodyLimitFor, the expected value from the groups
    // really added to the server. A group missing from that list falls back to the default JSON
    // cap, which shows up here as soon as one of its routes declares a different one.
    EXPECT_EQ(bodyLimitFor(method, path), route.bodyCapBytes) << route.pattern;
  }
}

}  // namespace
}  // namespace hp::server::testing
