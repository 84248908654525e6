// Setup, sign-in and account endpoints over loopback against the real account service.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/people_test_util.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::PeopleAPI;
using testing::Req;

// A call that claims this address through its remote member counts as another device, because its
// IP is neither loopback nor PCAddr. Where no local address is given, the connection keeps its
// real loopback one, which does not match either.
constexpr std::string_view Phone = "192.168.1.50:51000";
constexpr std::string_view PCAddr = "192.168.1.10:8770";

// Holds just the two members every account form shares. Tests add "code" or "remember" to the
// returned object by key, since the endpoints refuse members they don't know.
nlohmann::json creds(std::string_view user, std::string_view pw) { return {{"username", user}, {"password", pw}}; }

TEST(FromThisPC, LoopbackOrTheConnectionsOwnAddress) {
  struct Case {
    std::string remote, local;
    bool want;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:8770", true},
      {"127.3.4.5:5000", "", true},
      {"[::1]:5000", "[::1]:8770", true},
      {"192.168.1.10:5000", "192.168.1.10:8770", true},  // a browser on the PC using its LAN address
      {"192.168.1.10:5000", "[::ffff:192.168.1.10]:8770", true},
      {"[fe80::1%3]:5000", "[fe80::1%3]:8770", true},
      {"192.168.1.50:5000", "192.168.1.10:8770", false},
      {"192.168.1.50:5000", "", false},
      {"[fe80::2]:5000", "[fe80::1]:8770", false},
      {"localhost:5000", "localhost:8770", false},  // not an IP
      {"", "", false},
  };
  for (const auto& c : cases) {
    // A default request with only the two addresses filled in, so no header or cookie can sway the
    // result.
    Request r;
    r.remoteAddr = c.remote;
    r.localAddr = c.local;
    EXPECT_EQ(fromThisPC(r), c.want) << c.remote << " / " << c.local;
  }
}

TEST(DeviceName, FromTheUserAgent) {
  // Order of matching is what these rows pin down. The Edge string also contains "Chrome" and
  // "Safari", and the Tizen string also contains "Linux" and "Chrome", so the more specific name
  // has to win. When only the browser or only the system is recognised, that name stands alone,
  // without " on ".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {testing::kChromeAndroid, "Chrome on Android"},
      {"Mozilla/5.0 (Linux; Android 9; AFTMM Build/PS7242) AppleWebKit/537.36 (KHTML, like Gecko) Silk/112 "
       "Chrome/112.0 Safari/537.36",
       "Chrome on Android TV"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Version/17.4 Mobile/15E148 "
       "Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36 Edg/124.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0", "Firefox on Linux"},
      {"Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/537.36 SamsungBrowser/4.0 Chrome/76.0 TV Safari/537.36",
       "Samsung Internet on Smart TV"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Version/17.4 Safari/605.1.15", "Safari on Mac"},
      {"curl/8.0", "Unknown device"},
      {"", "Unknown device"},
      {"Firefox/1.0", "Firefox"},
      {"Xbox One", "Xbox"},
  };
  for (auto [ua, want] : cases) EXPECT_EQ(deviceName(ua), want) << ua;
}

TEST_F(PeopleAPI, SetupFromThePCNeedsNoCode) {
  auto st = call({.path = "/api/status"});
  ASSERT_EQ(st.status(), 200);
  // The whole object is compared, so this also proves that setupCodeRequired is absent for the PC
  // itself. The next request, seen as coming from the phone, must carry it.
  EXPECT_EQ(st.json(), (nlohmann::json{{"needsSetup", true}, {"serverName", "Den PC"}, {"version", "9.9.9"}}));
  EXPECT_EQ(call({.path = "/api/status", .remote = std::string(Phone), .local = std::string(PCAddr)})
                .json()["setupCodeRequired"],
            true);

  // No remote address is given, so the request arrives from loopback and gets by without a code.
  // It asks not to be remembered, which the cookie check below shows is overridden.
  auto r = call({.method = "POST", .path = "/api/setup",
                 .body = nlohmann::json{{"username", "Ada"}, {"password", "correct horse"}, {"remember", false}},
                 .userAgent = testing::kChromeAndroid});
  ASSERT_EQ(r.status(), 200) << r.raw.body;
  EXPECT_EQ(r.json()["username"], "Ada");
  EXPECT_EQ(r.json()["role"], "admin");
  // 2592000 seconds is 30 days (30 x 86400). Without Max-Age the cookie would end with the browser
  // session.
  EXPECT_NE(r.setCookie("hearthplay_session").find("Max-Age=2592000"), std::string::npos) << "setup always remembers";
  auto me = call({.path = "/api/me", .session = r.cookieValue("hearthplay_session")});
  ASSERT_EQ(me.status(), 200);
  EXPECT_EQ(me.json()["prefs"]["theme"], "dark");
  // The database is new, so the first account has ID 1. The session's device name is worked out
  // from the User-Agent header sent with the setup request.
  EXPECT_EQ(svc->ListSessions(ctx, 1)->at(0).Device, "Chrome on Android");

  auto again = call({.method = "POST", .path = "/api/setup", .body = creds("bob", "correct horse")});
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.error(), "setup has already been completed");
  // With an account in place the answer still depends on where the request comes from: the PC is
  // told 409, another device 403, whatever code it sends.
  auto phone = call({.method = "POST", .path = "/api/setup",
                     .body = nlohmann::json{{"username", "eve"}, {"password", "correct horse"}, {"code", "123456"}},
                     .remote = std::string(Phone)});
  EXPECT_EQ(phone.status(), 403) << "the code is gone once an account exists";
  EXPECT_EQ(call({.path = "/api/status"}).json(),
            (nlohmann::json{{"needsSetup", false}, {"serverName", "Den PC"}, {"version", "9.9.9"}}));
  EXPECT_TRUE(srv->SetupCode(ctx).empty());
}

TEST_F(PeopleAPI, SetupFromAnotherDeviceNeedsTheCode) {
  auto code = srv->SetupCode(ctx);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(srv->SetupCode(ctx), code) << "made once";
  // The code member is sent even when typed is empty, so the first refusal is about an empty code
  // and not a missing member. All the attempts share one address, and the four made here stay
  // under the ten that a device gets before it is told to wait.
  auto attempt = [&](std::string typed, std::string remote = std::string(Phone)) {
    auto body = creds("ada", "correct horse");
    body["code"] = typed;
    return call({.method = "POST", .path = "/api/setup", .body = body, .remote = remote});
  };
  // The wrong code must differ from the random one: if the code happens to be 000000, the row uses
  // 000001. The last row types the right six digits and one more, so a matching prefix is not
  // enough.
  struct Case {
    std::string typed;
    int status;
    std::string error;
  } refusals[] = {
      {"", 403, "enter the setup code shown in the Hearthplay window on your PC"},
      {code == "000000" ? "000001" : "000000", 403, "that setup code isn't right; check the Hearthplay window on your PC"},
      {code + "1", 403, "that setup code isn't right; check the Hearthplay window on your PC"},
  };
  for (const auto& c : refusals) {
    auto r = attempt(c.typed);
    EXPECT_EQ(r.status(), c.status) << c.typed;
    EXPECT_EQ(r.error(), c.error);
  }
  // Typed with a gap, as in "123 456" for 123456, and still accepted, so the comparison must
  // ignore the space. The three refusals before it have not used up or changed the code.
  auto ok = attempt(code.substr(0, 3) + " " + code.substr(3));
  ASSERT_EQ(ok.status(), 200) << ok.raw.body;
  EXPECT_FALSE(ok.cookieValue("hearthplay_session").empty());
  auto log = logText();
  EXPECT_NE(log.find("setup code for adding the first account from another device"), std::string::npos);
}

TEST_F(PeopleAPI, ThirtiethWrongSetupCodeMakesANewOne) {
  auto code = srv->SetupCode(ctx);
  // Picked so that it can't equal the random code, which would make one of the tries below
  // succeed.
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 1; i <= 30; ++i) {
    auto body = creds("ada", "correct horse");
    body["code"] = wrong;
    // Each try from its own device, so the per-device limits stay out of the way.
    auto r = call({.method = "POST", .path = "/api/setup", .body = body, .remote = fmt::format("192.168.2.{}:4000", i)});
    ASSERT_EQ(r.status(), 403) << i;
    // The 29th wrong try leaves the code as it was and the 30th replaces it, so the limit is
    // pinned from both sides. Wrong tries are added up over all devices, since each one here has
    // its own address.
    if (i == 29) EXPECT_EQ(srv->SetupCode(ctx), code);
  }
  auto fresh = srv->SetupCode(ctx);
  EXPECT_NE(fresh, code);
  EXPECT_NE(logText().find("too many wrong setup codes; made a new one"), std::string::npos);
  // The old code is now as wrong as any other, while the new one works. Both requests come from an
  // address the loop did not use, so the per-device limit plays no part.
  auto body = creds("ada", "correct horse");
  body["code"] = code;
  EXPECT_EQ(call({.method = "POST", .path = "/api/setup", .body = body, .remote = std::string(Phone)}).status(), 403);
  body["code"] = fresh;
  EXPECT_EQ(call({.method = "POST", .path = "/api/setup", .body = body, .remote = std::string(Phone)}).status(), 200);
}

TEST_F(PeopleAPI, EleventhSetupAttemptIsRefusedBeforeTheCodeIsRead) {
  auto code = srv->SetupCode(ctx);
  auto body = creds("ada", "correct horse");
  // A wrong code that can't match by chance. These ten tries use up what one device may do while
  // the clock stands still.
  body["code"] = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(call({.method = "POST", .path = "/api/setup", .body = body, .remote = std::string(Phone)}).status(), 403);
  // The right code goes in for the eleventh try. Getting 429 and not 200 proves that the limit is
  // checked before the code is compared.
  body["code"] = code;
  auto r = call({.method = "POST", .path = "/api/setup", .body = body, .remote = std::string(Phone)});
  EXPECT_EQ(r.status(), 429);
  EXPECT_EQ(r.raw.header("Retry-After"), "6");
  EXPECT_EQ(r.error(), "too many attempts from this device; wait a moment and try again");
  // The limiter reads the test clock, so moving it by exactly the six seconds named in Retry-After
  // is enough for one more attempt to go through.
  advance(6s);
  EXPECT_EQ(call({.method = "POST", .path = "/api/setup", .body = body, .remote = std::string(Phone)}).status(), 200);
}

TEST_F(PeopleAPI, LoginCookiesFollowRememberAndTLS) {
  makeAdmin();
  struct Case {
    std::optional<bool> remember;
    bool tls;
    std::string want;
  } cases[] = {
      {std::nullopt, false, "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"},
      {true, true, "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict"},
      {false, false, "; Path=/; HttpOnly; SameSite=Strict"},
  };
  for (const auto& c : cases) {
    // The account was made as "ada", so signing in as "ADA" shows that letter case in usernames
    // doesn't matter.
    auto body = creds("ADA", "correct horse");
    // The first row leaves the member out altogether, which is different from sending false: an
    // absent remember counts as true.
    if (c.remember) body["remember"] = *c.remember;
    auto r = call({.method = "POST", .path = "/api/login", .body = body, .tls = c.tls});
    ASSERT_EQ(r.status(), 200) << r.raw.body;
    EXPECT_FALSE(r.json().contains("needs2fa"));
    auto token = r.cookieValue("hearthplay_session");
    EXPECT_EQ(token.size(), 43u);
    // Comparing the whole header also catches attributes that must not be there: no Secure on a
    // plain connection, and no Max-Age when remember is false.
    EXPECT_EQ(r.setCookie("hearthplay_session"), "hearthplay_session=" + token + c.want);
  }
  // A wrong password and an unknown username get the same status and words, so the reply doesn't
  // reveal which names exist. An unexpected member such as "admin" makes the whole body malformed;
  // it is not ignored.
  struct Bad {
    nlohmann::json body;
    std::vector<std::string> headers;
    int status;
    std::string error;
  } bad[] = {
      {creds("ada", "wrong horse"), {}, 401, "wrong username or password"},
      {creds("nobody", "correct horse"), {}, 401, "wrong username or password"},
      {nlohmann::json{{"username", "ada"}, {"password", "correct horse"}, {"admin", true}}, {}, 400, "malformed request"},
      {nlohmann::json{{"username", "ada"}, {"password", 5}}, {}, 400, "malformed request"},
  };
  for (const auto& b : bad) {
    // These tries come from an address of their own, so the failures don't count against the
    // loopback device used by the rest of the test.
    auto r = call({.method = "POST", .path = "/api/login", .body = b.body, .remote = "10.9.0.1:1"});
    EXPECT_EQ(r.status(), b.status) << b.body.dump();
    EXPECT_EQ(r.error(), b.error);
    EXPECT_TRUE(r.setCookie("hearthplay_session").empty());
  }
  // Built by hand because call() labels every body application/json. The X-Hearthplay header that
  // call() would add is set here too, and the credentials are right, so the content type is all
  // that can cause the refusal.
  testing::Call plain;
  plain.method = "POST";
  plain.url = fmt::format("http://127.0.0.1:{}/api/login", http->port());
  plain.headers = {"X-Hearthplay: 1", "Content-Type: text/plain"};
  plain.body = creds("ada", "correct horse").dump();
  plain.sendBody = true;
  auto r = Answer{testing::request(plain)};
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.error(), "expected a JSON body");
}

TEST_F(PeopleAPI, LoginLockoutGrowsWithTheClock) {
  makeAdmin();
  // Every try uses the same name and the same address, so all of them count towards one lockout.
  auto login = [&](std::string pw) {
    return call({.method = "POST", .path = "/api/login", .body = creds("ada", pw), .remote = "10.0.0.7:1"});
  };
  // All five failures are answered 401, and the lock they cause shows only on the next try, where
  // even the right password gets 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong horse").status(), 401) << i;
  auto locked = login("correct horse");
  EXPECT_EQ(locked.status(), 429);
  EXPECT_EQ(locked.error(), "too many wrong attempts; try again in a few minutes");
  // The first lock lasts 30 seconds on the test clock.
  advance(30s);
  EXPECT_EQ(login("correct horse").status(), 200);
  // The success started the count again. Attempts while locked are not counted, so the
  // sixth failure comes after the first lock ends, and locks for a minute.
  for (int i = 0; i < 5; ++i) (void)login("wrong horse");
  EXPECT_EQ(login("wrong horse").status(), 429);
  // With the first lock over, this failure is the sixth to be counted. It is still answered 401,
  // but it starts the longer lock.
  advance(30s);
  EXPECT_EQ(login("wrong horse").status(), 401);
  // Tests both sides of the one-minute edge: still locked after 59 seconds, open once the full 60
  // have passed.
  advance(59s);
  EXPECT_EQ(login("correct horse").status(), 429);
  advance(1s);
  EXPECT_EQ(login("correct horse").status(), 200);
}

// Floods from the network keep to their own budgets: a few sign-ins wait for a hashing slot
// and the rest hear the PC is busy (without holding a server thread), look-ups of invite
// links can't use up a device's sign-ins, a JSON body past its cap is 413, and the app keeps
// answering throughout.
TEST_F(PeopleAPI, FloodsKeepToTheirOwnBudgets) {
  makeAdmin();
  // An unknown username still has to queue for a hashing slot, as the waiter count below shows,
  // and ends in 401 once it gets one.
  const auto guess = nlohmann::json{{"username", "nobody"}, {"password", "whatever12"}};
  // The test takes every slot itself, so no sign-in can start hashing and the ones sent next have
  // to queue.
  for (std::size_t i = 0; i < auth::HashSlots; ++i) ASSERT_TRUE(svc->acquireHashSlot(ctx));
  std::vector<std::future<Answer>> waiting;
  // Each call blocks until its reply comes, so each needs its own thread. The index is captured by
  // value because the loop changes it while the threads run, and it gives every waiter its own
  // address, out of reach of the per-device limit.
  for (std::size_t i = 0; i < auth::HashWaiters; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      return call({.method = "POST", .path = "/api/login", .body = guess, .remote = fmt::format("10.0.3.{}:5000", i + 1)});
    }));
  // Waits up to 10 seconds (1000 x 10 ms) for the queue to fill. If the next request were sent
  // sooner, it could take a place in the queue instead of being turned away.
  for (int i = 0; i < 1000 && svc->hashWaiters() < auth::HashWaiters; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svc->hashWaiters(), auth::HashWaiters);
  auto busy = call({.method = "POST", .path = "/api/login", .body = guess, .remote = "10.0.4.1:5000"});
  EXPECT_EQ(busy.status(), 503);
  EXPECT_EQ(busy.raw.header("Retry-After"), "2");
  EXPECT_EQ(busy.error(), "the PC is busy checking other sign-ins; try again in a moment");
  // Asked while all slots are held and the queue is full, so waiting sign-ins must not tie up the
  // server for other requests.
  EXPECT_EQ(call({.path = "/api/status"}).status(), 200);
  // Has to come before the futures are read: the queued sign-ins can't finish until slots are
  // given back. Exactly as many are released as were taken above.
  for (std::size_t i = 0; i < auth::HashSlots; ++i) svc->releaseHashSlot();
  for (auto& w : waiting) EXPECT_EQ(w.get().status(), 401);

  // Ten look-ups from one device are let through and the other two of the twelve get 429. The
  // clock stands still, so none of the allowance comes back during the loop.
  int limited = 0;
  for (int i = 0; i < 12; ++i) limited += call({.path = "/api/invites/nope", .remote = "10.0.5.1:5000"}).status() == 429;
  EXPECT_EQ(limited, 2);
  // The same device, already refused for look-ups, can still try to sign in, so the two allowances
  // are counted apart.
  EXPECT_EQ(call({.method = "POST", .path = "/api/login", .body = guess, .remote = "10.0.5.1:5000"}).status(), 401);

  auto big = call({.method = "POST", .path = "/api/login",
                   .body = nlohmann::json{{"username", std::string(20'000, 'x')}, {"password", "x"}}, .remote = "10.0.5.2:5000"});
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.error(), "that request is too large");
}

TEST_F(PeopleAPI, LogoutEndsTheSessionAndClearsTheCookie) {
  auto a = makeAdmin();
  auto r = call({.method = "POST", .path = "/api/logout", .session = a.session});
  EXPECT_EQ(r.status(), 204);
  // An empty value with Max-Age=0 makes the browser drop the cookie at once. Path has to match the
  // one used when it was set, or the browser would keep the original.
  EXPECT_EQ(r.setCookie("hearthplay_session"), "hearthplay_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Sends the old token again, as a client that kept its cookie would. The 401 shows that the
  // session ended on the server as well as in the browser.
  auto me = call({.path = "/api/me", .session = a.session});
  EXPECT_EQ(me.status(), 401);
  EXPECT_EQ(me.error(), "not signed in");
  EXPECT_NE(me.setCookie("hearthplay_session").find("Max-Age=0"), std::string::npos) << "the guard clears it too";
  // Signing out with no session is not an error, so a second click or an expired session gets the
  // same 204.
  EXPECT_EQ(call({.method = "POST", .path = "/api/logout"}).status(), 204);
  EXPECT_EQ(call({.path = "/api/me"}).status(), 401);
}

TEST_F(PeopleAPI, InvitesFromCreationToAccount) {
  auto a = makeAdmin();
  auto bad = call({.method = "POST", .path = "/api/admin/invites", .body = nlohmann::json{{"role", "owner"}}, .session = a.session});
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.error(), "role must be admin, member or restricted");
  auto inv = call({.method = "POST", .path = "/api/admin/invites", .body = nlohmann::json{{"role", "member"}}, .session = a.session});
  ASSERT_EQ(inv.status(), 201);
  auto path = inv.json()["path"].get<std::string>();
  ASSERT_TRUE(path.starts_with("/join/"));
  // "/join/" is six characters long, so what follows is the token that the API paths take.
  auto token = path.substr(6);
  EXPECT_EQ(inv.json()["role"], "member");
  // An exact comparison is possible because the clock moves only when a test advances it; the
  // invite lasts 24 hours from its creation.
  EXPECT_EQ(inv.json()["expiresAt"], formatJSONTime(fromUnixSeconds(clock) + 24h));

  // Sent without a session, because the person opening an invite has no account yet.
  auto info = call({.path = "/api/invites/" + token});
  EXPECT_EQ(info.json(), (nlohmann::json{{"role", "member"}, {"serverName", "Den PC"}}));
  // None of these refusals may use up the invite, since the same token has to work afterwards.
  // "ADA" clashes with the existing "ada", so names are unique regardless of letter case.
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;
  } refusals[] = {
      {creds("ADA", "password123"), 409, "that username is already taken"},
      {creds("x", "password123"), 400, "usernames are 2\u201332 letters, numbers, dots, dashes or underscores"},
      {creds("max", "short"), 400, "passwords need at least 8 characters"},
  };
  for (const auto& c : refusals) {
    auto r = call({.method = "POST", .path = "/api/invites/" + token + "/accept", .body = c.body});
    EXPECT_EQ(r.status(), c.status) << c.body.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  auto body = creds("max", "password123");
  body["remember"] = false;
  auto ok = call({.method = "POST", .path = "/api/invites/" + token + "/accept", .body = body});
  ASSERT_EQ(ok.status(), 200) << ok.raw.body;
  // Colours are handed out in palette order: the admin was the first account, so the second one
  // gets index 1.
  EXPECT_EQ(ok.json()["color"], auth::Palette[1]);
  // Accepting an invite respects remember being false, unlike first setup, which gives a lasting
  // cookie regardless.
  EXPECT_EQ(ok.setCookie("hearthplay_session").find("Max-Age"), std::string::npos);
  // A used token and one that never existed get the same answer, so the reply doesn't tell them
  // apart.
  for (auto p : {"/api/invites/" + token, std::string("/api/invites/nonsense")}) {
    auto gone = call({.path = p});
    EXPECT_EQ(gone.status(), 410);
    EXPECT_EQ(gone.error(), "this invite link is invalid, used, or expired");
  }
  // The token lets its holder make an account, so the log must show the path with an ellipsis in
  // its place. The fixture logs at debug level, which puts the most detailed lines under this
  // check too.
  auto log = logText();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_NE(log.find("/api/invites/\u2026"), std::string::npos);
}

TEST_F(PeopleAPI, OwnAccountPrefsAndPassword) {
  auto a = makeAdmin();
  // A second session for the same account, used at the end to see what a password change does to
  // other devices.
  auto other = *svc->CreateSession(ctx, a.user.ID, "tablet", true);
  // Starts from the full default set and changes one member, so the body sent is complete.
  auto prefs = auth::encodePrefs(auth::Prefs{});
  prefs["theme"] = "light";
  auto put = call({.method = "PUT", .path = "/api/me/prefs", .body = prefs, .session = a.session});
  ASSERT_EQ(put.status(), 200) << put.raw.body;
  EXPECT_EQ(put.json(), prefs);
  EXPECT_EQ(call({.path = "/api/me", .session = a.session}).json()["prefs"], prefs);
  auto bad = prefs;
  bad["accent"] = "red";
  EXPECT_EQ(call({.method = "PUT", .path = "/api/me/prefs", .body = bad, .session = a.session}).error(),
            "unsupported appearance setting");
  // Starts again from the accepted set, so accent is good once more and font alone can cause the
  // refusal. Its error differs from the one above, so the two are caught by different checks.
  bad = prefs;
  bad["font"] = "serif";
  EXPECT_EQ(call({.method = "PUT", .path = "/api/me/prefs", .body = bad, .session = a.session}).error(),
            "malformed request");

  auto pw = [&](std::string cur, std::string next) {
    return call({.method = "POST", .path = "/api/me/password", .body = nlohmann::json{{"current", cur}, {"next", next}},
                 .session = a.session});
  };
  auto wrong = pw("wrong horse", "battery staple");
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.error(), "wrong username or password");
  // The current password is right here, so the 400 is about the new one being too short. The old
  // password must stay valid, as the next call relies on it.
  EXPECT_EQ(pw("correct horse", "short").status(), 400);
  EXPECT_EQ(pw("correct horse", "battery staple").status(), 204);
  // A password change keeps the session that asked for it and ends the account's others.
  EXPECT_EQ(call({.path = "/api/me", .session = a.session}).status(), 200);
  EXPECT_EQ(call({.path = "/api/me", .session = other}).status(), 401);
}

TEST_F(PeopleAPI, SessionsListRevokeAndRevokeOthers) {
  auto a = makeAdmin();
  auto b = makeUser(a, "member", "bea");
  auto second = *svc->CreateSession(ctx, a.user.ID, "tablet", true);
  auto list = call({.path = "/api/me/sessions", .session = a.session});
  ASSERT_EQ(list.status(), 200);
  ASSERT_EQ(list.json().size(), 2u);
  // The session's ID, which the list uses, is not the token in the cookie, so it has to be looked
  // up through the service.
  auto mine = svc->SessionUser(ctx, a.session)->session.ID;
  for (const auto& s : list.json()) {
    // Compares two booleans, so the caller's own session must be marked current and the other one
    // must not be.
    EXPECT_EQ(s["current"], s["id"] == mine);
    EXPECT_TRUE(s.contains("device") && s.contains("createdAt") && s.contains("lastSeen"));
  }
  // This session exists but belongs to bea. The caller gets 404, the same as for an ID that
  // doesn't exist, so nothing about other people's sessions shows.
  auto bs = svc->SessionUser(ctx, b.session)->session.ID;
  struct Case {
    std::string id;
    int status;
    std::string error;
  } cases[] = {{"0", 400, "bad session id"}, {"abc", 400, "bad session id"}, {std::to_string(bs), 404, "not found"}};
  for (const auto& c : cases) {
    auto r = call({.method = "DELETE", .path = "/api/me/sessions/" + c.id, .session = a.session});
    EXPECT_EQ(r.status(), c.status) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  auto others = call({.method = "POST", .path = "/api/me/sessions/revoke-others", .session = a.session});
  // Only the tablet session is counted: the caller's own stays, and bea's belongs to another
  // account.
  EXPECT_EQ(others.json(), (nlohmann::json{{"signedOut", 1}}));
  EXPECT_EQ(call({.path = "/api/me", .session = second}).status(), 401);

  // Ending the session in use acts like signing out, so the cookie is cleared in the same reply.
  auto own = call({.method = "DELETE", .path = fmt::format("/api/me/sessions/{}", mine), .session = a.session});
  EXPECT_EQ(own.status(), 204);
  EXPECT_NE(own.setCookie("hearthplay_session").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(call({.path = "/api/me", .session = a.session}).status(), 401);
}

TEST_F(PeopleAPI, HandoffOnlyOverTLSAndOnlyOnceWithinAMinute) {
  auto a = makeAdmin();
  // The fixture's secure address starts out empty, and without one there is no link to hand out.
  auto notReady = call({.method = "POST", .path = "/api/me/handoff", .session = a.session});
  EXPECT_EQ(notReady.status(), 409);
  EXPECT_EQ(notReady.error(), "the secure address isn't ready yet");
  // Set while the server is running. The status reply shows it at once, so the address is read
  // anew for each request.
  secure.set("https://den.example.net:8443");
  EXPECT_EQ(call({.path = "/api/status"}).json()["secureUrl"], "https://den.example.net:8443");

  auto start = [&] {
    auto r = call({.method = "POST", .path = "/api/me/handoff", .session = a.session});
    EXPECT_EQ(r.status(), 200);
    auto url = r.json()["url"].get<std::string>();
    // The token sits after the "#". Browsers keep that part of an address to themselves, so it
    // reaches the server only when it is posted to /api/handoff.
    const std::string prefix = "https://den.example.net:8443/handoff#";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
  };
  // Sends no session cookie: the token alone has to sign the new browser in.
  auto redeem = [&](const std::string& token, bool tls) {
    return call({.method = "POST", .path = "/api/handoff", .body = nlohmann::json{{"token", token}}, .tls = tls,
                 .userAgent = testing::kChromeAndroid});
  };
  auto token = start();
  // The refusal over plain HTTP must leave the token unused, because the same one is redeemed over
  // TLS right after.
  auto plain = redeem(token, false);
  EXPECT_EQ(plain.status(), 403);
  EXPECT_EQ(plain.error(), "only on the secure address");
  auto ok = redeem(token, true);
  ASSERT_EQ(ok.status(), 200) << ok.raw.body;
  EXPECT_EQ(ok.json()["username"], "ada");
  EXPECT_NE(ok.setCookie("hearthplay_session").find("Max-Age=2592000; HttpOnly; Secure"), std::string::npos);
  auto twice = redeem(token, true);
  EXPECT_EQ(twice.status(), 410);
  EXPECT_EQ(twice.error(), "that link has expired; sign in instead");

  // Pins the edge of the minute: a token is refused at exactly 60 seconds and still accepted at
  // 59.
  auto late = start();
  advance(60s);
  EXPECT_EQ(redeem(late, true).status(), 410);
  auto ontime = start();
  advance(59s);
  EXPECT_EQ(redeem(ontime, true).status(), 200);
  // One row for each of the two redemptions that succeeded. The refused ones leave no such event
  // behind.
  EXPECT_EQ(sql("SELECT detail FROM audit_log WHERE event = 'session.handoff'"),
            (store::testing::Rows{{"Chrome on Android"}, {"Chrome on Android"}}));
}

TEST_F(PeopleAPI, AdminUsersAndDeletion) {
  auto a = makeAdmin();
  auto m = makeUser(a, "member", "max");
  auto users = call({.path = "/api/admin/users", .session = a.session});
  ASSERT_EQ(users.status(), 200);
  // Compares the complete list, so the order of the accounts and the exact set of members both
  // matter.
  EXPECT_EQ(users.json(), (nlohmann::json{{{"id", a.user.ID}, {"username", "ada"}, {"role", "admin"}, {"color", "#7C9CFF"}},
                                          {{"id", m.user.ID}, {"username", "max"}, {"role", "member"}, {"color", "#2DD4BF"}}}));
  // The rows run in order against the same accounts. Ada can't be removed even though max is still
  // there, because only admins count. A 204 has no body, for which error() gives an empty string.
  struct Case {
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {"x", 400, "bad user id"},
      {"-3", 400, "bad user id"},
      {"999", 404, "not found"},
      {std::to_string(a.user.ID), 409, "the last admin can't be removed"},
      {std::to_string(m.user.ID), 204, ""},
  };
  for (const auto& c : cases) {
    auto r = call({.method = "DELETE", .path = "/api/admin/users/" + c.id, .session = a.session});
    EXPECT_EQ(r.status(), c.status) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  // Deleting an account also ends its sessions, so a token issued earlier stops working.
  EXPECT_EQ(call({.path = "/api/me", .session = m.session}).status(), 401);
}

// Every registered route, asked by nobody, a restricted profile, a member and an admin: the
// guards refuse exactly whom they promise to, and let the rest through to the handler.
TEST_F(PeopleAPI, RoleRouteMatrix) {
  auto a = makeAdmin();
  auto kid = makeUser(a, "restricted", "kid");
  auto mem = makeUser(a, "member", "max");
  const auto& routes = srv->routeTable();
  // Guards against passing on an empty or half-filled table, where the loop below would have
  // little to check.
  ASSERT_GE(routes.size(), 26u);
  int n = 0;
  for (const auto& route : routes) {
    // A pattern is the method, one space and the path, so the first space splits it.
    auto sp = route.pattern.find(' ');
    std::string method = route.pattern.substr(0, sp), path = route.pattern.substr(sp + 1);
    // Turns a pattern into a path that can be requested: "/api/games/{id}" becomes "/api/games/1".
    // The inner loop repeats for a wildcard that occurs twice, and it ends because no value
    // contains a wildcard. A route with a new wildcard name needs an entry here.
    for (auto [wild, value] : {std::pair{"{id}", "1"}, {"{token}", "x"}, {"{kind}", "cover"}, {"{game}", "1"}, {"{name}", "x"}})
      for (auto at = path.find(wild); at != std::string::npos; at = path.find(wild))
        path.replace(at, std::string_view(wild).size(), value);
    // The expected refusal is read from the row's own guards: S asks for a signed-in caller and A
    // for an admin.
    const bool signedIn = route.guards.find('S') != std::string::npos;
    const bool admin = route.guards.find('A') != std::string::npos;
    // 0 is nobody, 1 the restricted profile, 2 the member and 3 the admin. The admin test below
    // relies on this order.
    for (int role = 0; role < 4; ++role) {
      std::string session;
      if (role > 0) {
        auto who = role == 1 ? kid.user.ID : role == 2 ? mem.user.ID : a.user.ID;
        // Every request gets a new session, since some routes, such as logout, end the one they
        // are called with and would spoil the requests after them.
        session = *svc->CreateSession(ctx, who, "matrix", true);
      }
      // Gives each request its own address, so the per-device limits don't add up over the table.
      // For example, n = 251 becomes 10.1.1.1.
      Req q{.method = method, .path = path, .session = session, .remote = fmt::format("10.{}.{}.1:1", n / 250, n % 250)};
      ++n;
      if (method != "GET" && method != "DELETE") q.body = nlohmann::json::object();
      auto r = call(q);
      auto what = fmt::format("{} as role {} -> {} {}", route.pattern, role, r.status(), r.raw.body);
      ASSERT_NE(r.status(), 0) << what;
      // Nobody gets 401 on admin routes as well, because sign-in is checked before the role.
      if (signedIn && role == 0) {
        EXPECT_EQ(r.status(), 401) << what;
        EXPECT_EQ(r.error(), "not signed in") << what;
      } else if (admin && role < 3) {
        EXPECT_EQ(r.status(), 403) << what;
        EXPECT_EQ(r.error(), "only an admin can do that") << what;
      } else {
        // Once past the guards, the handler may answer 400 or 404 to these made-up values. What
        // matters is that the answer is not a guard's refusal, a rate limit or a server error.
        EXPECT_NE(r.error(), "not signed in") << what;
        EXPECT_NE(r.error(), "only an admin can do that") << what;
        EXPECT_NE(r.status(), 429) << what;
        EXPECT_LT(r.status(), 500) << what;
      }
    }
  }
}

}  // namespace
}  // namespace hp::server
