// Household endpoints, the game filter and the daily-limit gate over the real account service;
// and a check that no secret used along the way reaches the log.
#include <gtest/gtest.h>

#include "server/people_test_util.h"
#include "stream/stream.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;
using testing::PeopleAPI;
using testing::Req;

class HouseholdAPI : public PeopleAPI {
 protected:
  // The base fixture is set up first, as the rest builds on it. The order of creation matters too:
  // the PIN test expects the kid at index 1 of the profile list.
  void SetUp() override {
    PeopleAPI::SetUp();
    admin = makeAdmin();
    kid = makeUser(admin, "restricted", "kid");
    member = makeUser(admin, "member", "max");
  }
  // A request as the signed-in guard leaves it.
  Request signedInAs(const auth::User& u) {
    // applyTimeLimit and gameQuery are called directly, without the HTTP layer, so the user is put
    // under userKey by hand. Both treat a request without a user as unrestricted.
    Request r;
    r.values[userKey] = u;
    return r;
  }
  // Trusts this test's "device" and returns its cookie value.
  std::string trustDevice() {
    // The empty name makes the endpoint derive one from the User-Agent, which the device list
    // later shows as "Chrome on Android". No device cookie is sent, so the answer is 201 with a
    // new token and not the 200 of an already trusted device.
    auto r = call({.method = "POST", .path = "/api/admin/devices", .body = nlohmann::json{{"name", ""}},
                   .session = admin.session, .userAgent = testing::kChromeAndroid});
    EXPECT_EQ(r.status(), 201) << r.raw.body;
    return r.cookieValue("hearthplay_device");
  }
  Person admin, kid, member;
};

TEST_F(HouseholdAPI, PINSignInOnlyOnTrustedDevices) {
  ASSERT_TRUE(svc->SetPIN(ctx, admin.user.ID, kid.user.ID, "2468"));
  auto pinLogin = [&](std::string pin, std::string device) {
    return call({.method = "POST", .path = "/api/login/pin", .body = nlohmann::json{{"username", "kid"}, {"pin", pin}},
                 .device = device});
  };
  // Untrusted: no PIN shown, and the PIN is never looked at.
  for (const auto& p : call({.path = "/api/profiles"}).json()) EXPECT_FALSE(p.contains("pin")) << p;
  // This is the right PIN, so the 403 can only come from the device check that handleLoginPIN
  // makes before it calls LoginPIN. The forged token below shows that sending some cookie isn't
  // enough: it has to belong to a stored device.
  auto refused = pinLogin("2468", "");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.error(), "this device isn't set up for PIN sign-in; ask an admin, or use the password");
  EXPECT_EQ(pinLogin("2468", "forged-device-token").status(), 403);

  auto device = trustDevice();
  ASSERT_EQ(device.size(), 43u);
  // The cookie sent here is already trusted, so handleTrustDevice answers before it stores
  // anything or sets a cookie. The list below therefore still has one entry, under the first name
  // and not "TV".
  auto cookie = call({.method = "POST", .path = "/api/admin/devices", .body = nlohmann::json{{"name", "TV"}},
                      .session = admin.session, .device = device});
  EXPECT_EQ(cookie.status(), 200) << "already trusted";
  EXPECT_TRUE(cookie.setCookie("hearthplay_device").empty());
  auto list = call({.path = "/api/admin/devices", .session = admin.session, .device = device});
  ASSERT_EQ(list.json()["devices"].size(), 1u);
  EXPECT_EQ(list.json()["devices"][0]["name"], "Chrome on Android");
  EXPECT_EQ(list.json()["thisDevice"], true);
  EXPECT_EQ(call({.path = "/api/admin/devices", .session = admin.session}).json()["thisDevice"], false);

  auto profiles = call({.path = "/api/profiles", .device = device}).json();
  ASSERT_EQ(profiles.size(), 3u);
  // The whole object is compared, so an extra field in the profile list would fail too. Profile 0
  // carries no "pin" key at all, rather than one set to false.
  EXPECT_EQ(profiles[1], (nlohmann::json{{"id", kid.user.ID}, {"username", "kid"}, {"role", "restricted"},
                                         {"color", kid.user.Color}, {"pin", true}}));
  EXPECT_FALSE(profiles[0].contains("pin"));

  struct Case {
    std::string pin;
    int status;
    std::string error;
  } cases[] = {{"1357", 401, "wrong PIN"}, {"24a8", 400, "a PIN is 4 to 6 digits"}, {"2468", 200, ""}};
  // The correct PIN comes last, which also shows that one wrong and one malformed try don't lock
  // the kid out. "24a8" has an allowed length, so it is the letter that gets it a 400.
  for (const auto& c : cases) {
    auto r = pinLogin(c.pin, device);
    EXPECT_EQ(r.status(), c.status) << c.pin;
    EXPECT_EQ(r.error(), c.error);
    if (c.status == 200) EXPECT_FALSE(r.cookieValue("hearthplay_session").empty());
  }

  // Removing the current device clears its cookie at once.
  auto id = list.json()["devices"][0]["id"].get<std::int64_t>();
  // The request sends the cookie of the very device it removes, so the trust check made after the
  // removal fails and the cookie is cleared. The expected header has no Secure because this call
  // isn't marked as tls.
  auto del = call({.method = "DELETE", .path = fmt::format("/api/admin/devices/{}", id), .session = admin.session,
                   .device = device});
  EXPECT_EQ(del.status(), 204);
  EXPECT_EQ(del.setCookie("hearthplay_device"), "hearthplay_device=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(pinLogin("2468", device).status(), 403);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/admin/devices/0", .session = admin.session}).error(), "bad device id");
  EXPECT_EQ(call({.method = "DELETE", .path = fmt::format("/api/admin/devices/{}", id), .session = admin.session}).status(),
            404);
}

TEST_F(HouseholdAPI, LimitsAndPINs) {
  auto c3 = st->CreateCollection(ctx, "Racing");
  auto c5 = st->CreateCollection(ctx, "Puzzles");
  ASSERT_TRUE(c3 && c5);
  auto put = [&](std::int64_t user, nlohmann::json body) {
    return call({.method = "PUT", .path = fmt::format("/api/admin/users/{}/limits", user), .body = body,
                 .session = admin.session});
  };
  // The repeated c5 is dropped and the order of first appearance kept: c5, c3, c5 becomes c5, c3.
  // That isn't the creation order, so a sorted result would fail the comparison.
  auto ok = put(kid.user.ID, {{"allowedCollections", {c5->ID, c3->ID, c5->ID}}, {"dailyMinutes", 60}});
  ASSERT_EQ(ok.status(), 200) << ok.raw.body;
  EXPECT_EQ(ok.json(), (nlohmann::json{{"userId", kid.user.ID},
                                       {"allowedCollections", {c5->ID, c3->ID}},
                                       {"dailyMinutes", 60},
                                       {"hasPin", false},
                                       {"usedSeconds", 0}}));

  struct Case {
    std::int64_t user;
    nlohmann::json body;
    int status;
    std::string error;
  } refusals[] = {
      {kid.user.ID, {{"allowedCollections", {c3->ID, 999}}, {"dailyMinutes", 30}}, 400,
       "one of those collections no longer exists"},
      {kid.user.ID, {{"allowedCollections", nlohmann::json::array()}, {"dailyMinutes", 2000}}, 400,
       "that limit isn't valid"},
      {member.user.ID, {{"allowedCollections", nlohmann::json::array()}, {"dailyMinutes", 30}}, 400,
       "limits only apply to restricted profiles"},
      {999, {{"allowedCollections", nlohmann::json::array()}, {"dailyMinutes", 30}}, 404, "not found"},
      {kid.user.ID, {{"allowedCollections", {"3"}}, {"dailyMinutes", 30}}, 400, "malformed request"},
  };
  // The order of checks in handleSetLimits decides these answers. Collection 999 is turned down
  // before anything is written, 2000 minutes stops at SetDailyMinutes, before the empty list could
  // be stored, and the text "3" fails while the body is read. The kid's rows all differ from the
  // stored 60 minutes, so a half-applied change would show in the Limits check below.
  for (const auto& c : refusals) {
    auto r = put(c.user, c.body);
    EXPECT_EQ(r.status(), c.status) << c.body.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(call({.method = "PUT", .path = "/api/admin/users/abc/limits", .body = nlohmann::json::object(),
                  .session = admin.session})
                .error(),
            "bad user id");
  auto l = svc->Limits(ctx, kid.user.ID);
  EXPECT_EQ(l->DailyMinutes, 60) << "a refused change leaves everything as it was";
  EXPECT_EQ(*l->AllowedCollections, (std::vector<std::int64_t>{c5->ID, c3->ID}));

  auto pin = [&](std::string p) {
    return call({.method = "PUT", .path = fmt::format("/api/admin/users/{}/pin", kid.user.ID),
                 .body = nlohmann::json{{"pin", p}}, .session = admin.session});
  };
  EXPECT_EQ(pin("12").error(), "a PIN is 4 to 6 digits");
  EXPECT_EQ(pin("123456").status(), 204);

  // The seconds are stored under the local day of the test clock, the same key the limits list
  // uses for today. Under another day they would leave usedSeconds at 0.
  ASSERT_TRUE(svc->AddPlayTime(ctx, kid.user.ID, localDay(fromUnixSeconds(clock)), 125));
  auto list = call({.path = "/api/admin/limits", .session = admin.session});
  ASSERT_EQ(list.status(), 200);
  // Collections in the catalog's order (creation order here).
  EXPECT_EQ(list.json()["collections"],
            (nlohmann::json{{{"id", c3->ID}, {"name", "Racing"}}, {{"id", c5->ID}, {"name", "Puzzles"}}}));
  // The admin and the member are missing because the list covers only restricted profiles.
  EXPECT_EQ(list.json()["people"], (nlohmann::json{{{"userId", kid.user.ID},
                                                    {"allowedCollections", {c5->ID, c3->ID}},
                                                    {"dailyMinutes", 60},
                                                    {"hasPin", true},
                                                    {"usedSeconds", 125}}}));
}

TEST_F(HouseholdAPI, TimeLimitGate) {
  const auto today = localDay(fromUnixSeconds(clock));
  // The gate returns the refusal text, with an empty string meaning the game may start, and writes
  // what it grants into req. Each check uses a fresh StartRequest, so nothing carries over from
  // the one before.
  auto gate = [&](const Person& p, stream::StartRequest& req) { return srv->applyTimeLimit(signedInAs(p.user), req); };

  stream::StartRequest none;
  EXPECT_EQ(gate(member, none), "");
  EXPECT_EQ(none.Remaining, 0ns);
  EXPECT_FALSE(none.OnTick) << "only restricted profiles are counted";

  // Without a daily limit the time is still recorded.
  stream::StartRequest unlimited;
  EXPECT_EQ(gate(kid, unlimited), "");
  EXPECT_EQ(unlimited.Remaining, 0ns);
  ASSERT_TRUE(unlimited.OnTick);
  struct Tick {
    std::chrono::nanoseconds d;
    std::int64_t total;
  } ticks[] = {{400ms, 0}, {30500ms, 31}, {499ms, 31}, {500ms, 32}, {3589s, 3621}};
  // Each tick is rounded to whole seconds by itself, halves going up: 400 ms gives 0, 30.5 s gives
  // 31, 499 ms gives 0 and 500 ms gives 1, which makes 32. Adding 3589 brings the day to 3621.
  // Fractions aren't carried over to the next tick.
  for (const auto& t : ticks) {
    unlimited.OnTick(t.d);
    EXPECT_EQ(*svc->PlayTime(ctx, kid.user.ID, today), t.total) << t.d.count();
  }

  ASSERT_TRUE(svc->SetDailyMinutes(ctx, admin.user.ID, kid.user.ID, 61));
  // 61 minutes = 3660 s; 3621 played so far: 39 s left.
  stream::StartRequest limited;
  EXPECT_EQ(gate(kid, limited), "");
  EXPECT_EQ(limited.Remaining, 39s);
  // 60 minutes is 3600 s, and 3621 s are already played, so the remainder is -21 and the start is
  // refused. The refusal comes back before OnTick is set.
  ASSERT_TRUE(svc->SetDailyMinutes(ctx, admin.user.ID, kid.user.ID, 60));
  stream::StartRequest over;
  EXPECT_EQ(gate(kid, over), "That's all the playing time for today. Try again tomorrow.");
  EXPECT_FALSE(over.OnTick);
}

TEST_F(HouseholdAPI, TimeLimitArithmetic) {
  const auto today = localDay(fromUnixSeconds(clock));
  ASSERT_TRUE(svc->SetDailyMinutes(ctx, admin.user.ID, kid.user.ID, 60));
  struct Case {
    std::int64_t played;
    std::string refusal;
    std::chrono::seconds remaining;
  } cases[] = {
      {0, "", 3600s},
      {3590, "", 10s},
      {10, "That's all the playing time for today. Try again tomorrow.", 0s},  // now 3600
      {400, "That's all the playing time for today. Try again tomorrow.", 0s},
  };
  for (const auto& c : cases) {
    // Played seconds add up across the rows: 0, 3590, 3600, 4000. Of the hour this leaves 3600,
    // 10, 0 and -400, and both exactly zero and less are refused. A refused request is left
    // untouched, so its Remaining stays 0.
    ASSERT_TRUE(svc->AddPlayTime(ctx, kid.user.ID, today, c.played));
    stream::StartRequest req;
    EXPECT_EQ(srv->applyTimeLimit(signedInAs(kid.user), req), c.refusal) << c.played;
    EXPECT_EQ(req.Remaining, c.remaining) << c.played;
  }
  // Tomorrow starts at nothing played.
  advance(24h);
  // The reset comes from the key: the gate now asks for the new local day, under which nothing has
  // been recorded.
  stream::StartRequest req;
  EXPECT_EQ(srv->applyTimeLimit(signedInAs(kid.user), req), "");
  EXPECT_EQ(req.Remaining, 3600s);
}

TEST_F(HouseholdAPI, GameQueryLimitsRestrictedProfiles) {
  auto q = srv->gameQuery(signedInAs(member.user), true);
  EXPECT_TRUE(q.includeHidden);
  EXPECT_FALSE(q.collections);
  // The kid asks for hidden games just as the member did, and is turned down. An absent filter
  // would mean no restriction by collection, so it has to be present even when empty.
  q = srv->gameQuery(signedInAs(kid.user), true);
  EXPECT_FALSE(q.includeHidden);
  ASSERT_TRUE(q.collections) << "never set: a present, empty filter shows nothing";
  EXPECT_TRUE(q.collections->empty());
  auto c = st->CreateCollection(ctx, "Kids");
  ASSERT_TRUE(svc->SetAllowedCollections(ctx, admin.user.ID, kid.user.ID, {c->ID}));
  EXPECT_EQ(*srv->gameQuery(signedInAs(kid.user), false).collections, (std::vector<std::int64_t>{c->ID}));
}

// Sign-ins, failures, invites, PINs, setup codes and handoffs, then the log is searched for
// every secret that went over the wire.
TEST_F(PeopleAPI, SecretsNeverReachTheLog) {
  std::vector<std::string> secrets;
  // A failed sign-in gives an empty cookie value. It has to be skipped, because searching for an
  // empty string matches at position 0 of any log and the last loop would then fail.
  auto remember = [&](std::string s) {
    if (!s.empty()) secrets.push_back(std::move(s));
  };
  const auto phone = std::string("192.168.1.50:5000");

  auto code = srv->SetupCode(ctx);
  remember(code);
  auto body = nlohmann::json{{"username", "ada"}, {"password", "Hunter2-hunter2"}, {"code", "999999"}};
  remember("Hunter2-hunter2");
  (void)call({.method = "POST", .path = "/api/setup", .body = body, .remote = phone});
  body["code"] = code;
  auto setup = call({.method = "POST", .path = "/api/setup", .body = body, .remote = phone});
  ASSERT_EQ(setup.status(), 200);
  auto session = setup.cookieValue("hearthplay_session");
  remember(session);

  for (auto pw : {"Wrong-password-1", "Hunter2-hunter2"}) {
    remember(pw);
    auto r = call({.method = "POST", .path = "/api/login",
                     .body = nlohmann::json{{"username", "ada"}, {"password", pw}}});
    remember(r.cookieValue("hearthplay_session"));
  }
  (void)call({.method = "POST", .path = "/api/login",
                .body = nlohmann::json{{"username", "ghost"}, {"password", "Ghost-password-9"}}});
  remember("Ghost-password-9");

  auto inv = call({.method = "POST", .path = "/api/admin/invites", .body = nlohmann::json{{"role", "restricted"}},
                     .session = session});
  // The path starts with a six-character prefix; what follows is the token, which the next two
  // requests carry in their own URL path. A log that wrote paths out in full would expose it.
  auto token = inv.json()["path"].get<std::string>().substr(6);
  remember(token);
  (void)call({.path = "/api/invites/" + token});
  auto kid = call({.method = "POST", .path = "/api/invites/" + token + "/accept",
                     .body = nlohmann::json{{"username", "kid"}, {"password", "Kid-password-77"}}});
  remember("Kid-password-77");
  remember(kid.cookieValue("hearthplay_session"));
  auto kidID = kid.json()["id"].get<std::int64_t>();

  (void)call({.method = "PUT", .path = fmt::format("/api/admin/users/{}/pin", kidID),
                .body = nlohmann::json{{"pin", "739146"}}, .session = session});
  remember("739146");
  auto dev = call({.method = "POST", .path = "/api/admin/devices", .body = nlohmann::json{{"name", "TV"}},
                     .session = session});
  auto device = dev.cookieValue("hearthplay_device");
  remember(device);
  for (auto pin : {"111111", "739146"}) {
    remember(pin);
    auto r = call({.method = "POST", .path = "/api/login/pin",
                     .body = nlohmann::json{{"username", "kid"}, {"pin", pin}}, .device = device});
    remember(r.cookieValue("hearthplay_session"));
  }
  (void)call({.method = "POST", .path = "/api/me/password",
                .body = nlohmann::json{{"current", "Hunter2-hunter2"}, {"next", "Brand-new-pass-5"}}, .session = session});
  remember("Brand-new-pass-5");

  secure.set("https://den.example.net");
  auto h = call({.method = "POST", .path = "/api/me/handoff", .session = session});
  auto url = h.json()["url"].get<std::string>();
  // The token is everything after the # of the URL. Browsers don't send that part to a server, so
  // it is cut out here and posted in the body.
  auto handoff = url.substr(url.find('#') + 1);
  remember(handoff);
  auto redeemed = call({.method = "POST", .path = "/api/handoff", .body = nlohmann::json{{"token", handoff}}, .tls = true});
  remember(redeemed.cookieValue("hearthplay_session"));
  // A session cookie that no longer works.
  (void)call({.path = "/api/me", .session = "x" + session});

  // Two-step sign-in: the secret, codes typed, the recovery codes and the ticket; passkey
  // ceremony tokens. From addresses of their own, so the sign-in budget is not the story.
  auto from = [n = 0]() mutable { return fmt::format("10.7.0.{}:5000", ++n); };
  auto totp = call({.method = "POST", .path = "/api/me/2fa/setup", .session = session, .remote = from()});
  ASSERT_EQ(totp.status(), 200);
  auto secretText = totp.json()["secret"].get<std::string>();
  remember(secretText);
  auto secret = *base32Decode(secretText, Padding::Without);
  // The code is computed from the test clock, not from real time, so that it fits the time the
  // service sees. The counter is the number of whole 30-second steps: a clock at 95 gives 3.
  auto nowCode = auth::totpAt(secret, static_cast<std::uint64_t>(clock.load() / 30), 6);
  remember(nowCode);
  (void)call({.path = "/api/me/2fa/qr", .session = session});
  auto on = call({.method = "POST", .path = "/api/me/2fa/enable", .body = nlohmann::json{{"code", nowCode}},
                  .session = session, .remote = from()});
  ASSERT_EQ(on.status(), 200);
  auto recovery = on.json()["recoveryCodes"].get<std::vector<std::string>>();
  for (const auto& c : recovery) {
    remember(c);
    remember(auth::normaliseRecovery(c));
  }
  auto first = call({.method = "POST", .path = "/api/login",
                     .body = nlohmann::json{{"username", "ada"}, {"password", "Brand-new-pass-5"}}, .remote = from()});
  auto ticket = first.json()["ticket"].get<std::string>();
  remember(ticket);
  (void)call({.method = "POST", .path = "/api/login/2fa", .body = nlohmann::json{{"ticket", ticket}, {"code", "314159"}},
              .remote = from()});
  remember("314159");
  // The same ticket is used again after a wrong code, so one failed try must not use it up.
  auto second = call({.method = "POST", .path = "/api/login/2fa",
                      .body = nlohmann::json{{"ticket", ticket}, {"code", recovery[4]}}, .remote = from()});
  ASSERT_EQ(second.status(), 200);
  remember(second.cookieValue("hearthplay_session"));
  for (auto path : {"/api/me/passkeys/begin", "/api/login/passkey/begin"}) {
    auto begun = call({.method = "POST", .path = path, .body = nlohmann::json{{"name", "Phone"}}, .session = session,
                       .remote = from(), .tls = true, .headers = {"Host: den.example.net"}});
    ASSERT_EQ(begun.status(), 200) << path << ": " << begun.raw.body;
    auto ceremony = begun.json()["ceremony"].get<std::string>();
    // The finish call puts this token in the query string, so the search also covers how query
    // strings are logged. Its body is an empty object and its result is ignored; only the logging
    // matters.
    remember(ceremony);
    (void)call({.method = "POST", .path = std::string("/api/me/passkeys/finish?c=") + ceremony,
                .body = nlohmann::json::object(), .session = session, .remote = from(), .tls = true,
                .headers = {"Host: den.example.net"}});
  }

  auto log = logText();
  // An empty log would pass every search, so request lines have to be there first. The count
  // guards the other side: empty values are skipped, so answers that stopped carrying cookies or
  // tokens would quietly shorten the list.
  ASSERT_NE(log.find("msg=api"), std::string::npos) << "the requests were logged";
  ASSERT_GE(secrets.size(), 40u);
  for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "secret in the log: " << s;
}

}  // namespace
}  // namespace hp::server
