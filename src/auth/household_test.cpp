// Household controls and preferences against a real database and vault.
#include <gtest/gtest.h>

#include "auth/test_util.h"
#include "core/json.h"

namespace hp::auth {
namespace {

using namespace std::chrono_literals;
using store::testing::Rows;
using testing::AuthTest;

// Tests the household rules with one account of each role: the admin a, the restricted kid and the
// member max. Most tests make a change as the admin, check its result or its refusal for the wrong
// role, and then compare the audit log, where refused calls must leave nothing. The preference
// tests also write to the store directly, to plant text the service would not accept.
class Household : public AuthTest {
 protected:
  void SetUp() override {
    // The base must be set up first, because admin() and invited() need its service and database.
    AuthTest::SetUp();
    a = admin();
    kid = invited(a.ID, "restricted", "kid");
    member = invited(a.ID, "member", "max");
  }
  User a, kid, member;
};

TEST_F(Household, LimitsOnlyForRestrictedProfilesAndInRange) {
  // IDs are known only at run time, so user 0 stands for the kid and 1 for the member, while 999
  // is used as it is and belongs to nobody. The minutes sit on both edges of the range: 1440 and 0
  // pass, 1441 and -1 do not.
  struct Case {
    std::int64_t user;
    int minutes;
    const Error* want;
  } cases[] = {
      {0, 1441, &ErrBadLimit}, {0, -1, &ErrBadLimit}, {0, 1440, nullptr},
      {0, 0, nullptr},         {1, 30, &ErrNotRestricted}, {999, 30, &ErrUnknownItem},
  };
  for (const auto& c : cases) {
    auto id = c.user == 0 ? kid.ID : c.user == 1 ? member.ID : c.user;
    auto r = svc->SetDailyMinutes(ctx, a.ID, id, c.minutes);
    if (c.want) {
      ASSERT_FALSE(r) << c.minutes;
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  ASSERT_TRUE(svc->SetAllowedCollections(ctx, a.ID, kid.ID, {}));
  auto l = svc->Limits(ctx, kid.ID);
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->AllowedCollections.has_value()) << "an empty list is stored as a list";
  EXPECT_TRUE(l->AllowedCollections->empty());
  EXPECT_TRUE(is(svc->SetAllowedCollections(ctx, a.ID, member.ID, {1}).error(), ErrNotRestricted));
  // Of all these calls only the three accepted ones are logged, in the order they were made.
  EXPECT_EQ(sql("SELECT event, detail FROM audit_log WHERE event LIKE 'limits.%' ORDER BY id"),
            (Rows{{"limits.daily_minutes", fmt::format("user={} minutes=1440", kid.ID)},
                  {"limits.daily_minutes", fmt::format("user={} minutes=0", kid.ID)},
                  {"limits.collections", fmt::format("user={} count=0", kid.ID)}}));
}

TEST_F(Household, PINFormatSetAndClear) {
  // The last entry is six bytes long, so a check of the length alone would let it through. Every
  // character must be an ASCII digit.
  for (std::string_view bad : {"123", "1234567", "12a4", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "12 34",
                               "\xd9\xa1\xd9\xa2\xd9\xa3"}) {
    auto r = svc->SetPIN(ctx, a.ID, kid.ID, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "a PIN is 4 to 6 digits");
  }
  EXPECT_TRUE(is(svc->SetPIN(ctx, a.ID, member.ID, "1234").error(), ErrNotRestricted));
  // A PIN is text and not a number, so its leading zeros count towards the four digits.
  ASSERT_TRUE(svc->SetPIN(ctx, a.ID, kid.ID, "0042"));
  auto stored = svc->Limits(ctx, kid.ID)->PinHash;
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << "kept only as a hash";
  EXPECT_EQ(*svc->UsersWithPin(ctx), (std::set<std::int64_t>{kid.ID}));
  // Clearing uses the same call with an empty PIN, and afterwards the kid is no longer listed
  // among users with one.
  ASSERT_TRUE(svc->SetPIN(ctx, a.ID, kid.ID, ""));
  EXPECT_TRUE(svc->UsersWithPin(ctx)->empty());
  EXPECT_EQ(sql("SELECT event FROM audit_log WHERE event LIKE 'pin.%' ORDER BY id"), (Rows{{"pin.set"}, {"pin.cleared"}}));
}

TEST_F(Household, PINSignInCountsOnlyRealPINAccounts) {
  ASSERT_TRUE(svc->SetPIN(ctx, a.ID, kid.ID, "2468"));
  // The name is trimmed and matched in any case, as in the password sign-in.
  auto u = svc->LoginPIN(ctx, " KID ", "2468", "10.0.0.4");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u, kid);
  EXPECT_TRUE(is(svc->LoginPIN(ctx, "kid", "24a8", "10.0.0.4").error(), ErrBadPIN));

  // Accounts without PIN sign-in answer "wrong PIN" and count nothing.
  for (auto name : {"ada", "max", "nobody"}) {
    auto r = svc->LoginPIN(ctx, name, "1111", "10.0.0.4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wrong PIN");
  }
  // The malformed PIN before the loop was not counted either, so there is no entry at all.
  EXPECT_EQ(svc->lockouts().size(), 0u);

  // The fifth failure sets the lock but still answers "wrong PIN". The lock first shows on the
  // next try, which is refused although its PIN is right.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(is(svc->LoginPIN(ctx, "kid", "1111", "10.0.0.4").error(), ErrWrongPIN));
  EXPECT_TRUE(is(svc->LoginPIN(ctx, "kid", "2468", "10.0.0.4").error(), ErrTooManyAttempts));
  EXPECT_TRUE(svc->Login(ctx, "kid", "password123", "10.0.0.4")) << "passwords are counted apart";
  // As with passwords, the lock after five failures is over at 30 seconds.
  advance(30s);
  EXPECT_TRUE(svc->LoginPIN(ctx, "kid", "2468", "10.0.0.4"));
  auto events = sql("SELECT event, detail FROM audit_log WHERE event LIKE 'login.pin%' ORDER BY id");
  // One success, five failures and one success make seven rows, so index 5 is the fifth failure.
  // The locked try, the malformed PIN and the accounts without a PIN added none.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"login.pin_ok", ""}));
  EXPECT_EQ(events[5], (std::vector<std::string>{"login.pin_failed", "failures=5"}));
}

TEST_F(Household, TrustedDevices) {
  // The name is over the limit, so the list and the log must both show the same 80 characters.
  auto tok = svc->TrustDevice(ctx, a.ID, std::string(100, 'T'));
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->size(), 43u);
  EXPECT_TRUE(svc->IsTrustedDevice(ctx, *tok));
  // None of these is a known token, and the third shows that a real one with a character added
  // does not pass.
  for (std::string t : {std::string(), std::string(65, 'a'), *tok + "a", std::string("x")})
    EXPECT_FALSE(svc->IsTrustedDevice(ctx, t)) << t;
  auto list = svc->TrustedDevices(ctx);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, std::string(80, 'T'));
  EXPECT_EQ((*list)[0].CreatedAt, fromUnixSeconds(clock));
  EXPECT_EQ(sql("SELECT detail FROM audit_log WHERE event = 'device.trusted'"), (Rows{{std::string(80, 'T')}}));

  // It outlives the admin who trusted it.
  auto b = invited(a.ID, "admin", "bob");
  // The second admin makes this possible, as the last one could not be deleted. Bob then acts as
  // the admin for the rest of the test.
  ASSERT_TRUE(svc->DeleteUser(ctx, b.ID, a.ID));
  EXPECT_TRUE(svc->IsTrustedDevice(ctx, *tok));
  ASSERT_TRUE(svc->RemoveTrustedDevice(ctx, b.ID, (*list)[0].ID));
  EXPECT_FALSE(svc->IsTrustedDevice(ctx, *tok));
  // The device is already gone, so removing it again is an error and not a silent success.
  EXPECT_TRUE(is(svc->RemoveTrustedDevice(ctx, b.ID, (*list)[0].ID).error(), ErrUnknownItem));
}

TEST_F(Household, PrefsDefaultsAndStoredTextDecodedOverThem) {
  // Nothing has been saved yet, which must read as the defaults without an error.
  auto [p, err] = svc->Prefs(ctx, a.ID);
  ASSERT_TRUE(err);
  EXPECT_EQ(p, Prefs{});
  // The JSON library keeps object keys sorted, so the text is stable and can be compared as a
  // whole.
  EXPECT_EQ(encodePrefs(p).dump(),
            R"({"accent":"#7C9CFF","customCss":"","density":"comfortable","gradientA":"","gradientAngle":0,)"
            R"("gradientB":"","gradientMid":"","hideTitles":false,"radius":"round","shelves":null,"theme":"dark","tile":"square"})");

  struct Stored {
    std::string text;
    Prefs want;
  };
  Prefs light;
  light.Theme = "light";
  // An unknown key is skipped and the light theme kept, while a known key with a bad value throws
  // the stored set away.
  Stored cases[] = {
      {R"({"theme":"light"})", light},
      {R"({"theme":"light","fromTheFuture":1})", light},
      {R"({"theme":"neon"})", Prefs{}},        // does not validate
      {R"({"theme":7})", Prefs{}},             // does not decode
      {"not json", Prefs{}},
  };
  for (const auto& c : cases) {
    // Goes straight to the store, because SetPrefs would refuse the invalid settings and can never
    // write broken text.
    ASSERT_TRUE(st->SavePrefs(ctx, a.ID, c.text));
    EXPECT_EQ(svc->Prefs(ctx, a.ID).first, c.want) << c.text;
  }
}

TEST_F(Household, PrefsValidation) {
  // Starts from the valid defaults and changes what the case needs, so each bad entry has a single
  // reason to be refused.
  auto with = [](auto change) {
    Prefs p;
    change(p);
    return p;
  };
  // Each name is valid and different, so only the count, one over the limit of 40, can cause the
  // refusal.
  std::vector<std::string> fortyOne;
  for (int i = 1; i <= 41; ++i) fortyOne.push_back(fmt::format("collection:{}", i));
  // Several entries are just past a limit: 361 and -1 degrees, a 19-digit collection ID and 20481
  // bytes of CSS.
  const Prefs bad[] = {
      with([](Prefs& p) { p.Accent = "7C9CFF"; }),
      with([](Prefs& p) { p.Theme = "neon"; }),
      with([](Prefs& p) { p.GradientAngle = 361; }),
      with([](Prefs& p) { p.GradientAngle = -1; }),
      with([](Prefs& p) { p.GradientMid = "#12345"; }),
      with([&](Prefs& p) { p.Shelves = fortyOne; }),
      with([](Prefs& p) { p.Shelves = std::vector<std::string>{"all", "all"}; }),
      with([](Prefs& p) { p.Shelves = std::vector<std::string>{"collection:0"}; }),
      with([](Prefs& p) { p.Shelves = std::vector<std::string>{"collection:1234567890123456789"}; }),
      with([](Prefs& p) { p.CustomCSS = std::string(20481, 'a'); }),
  };
  for (const auto& p : bad) {
    auto r = svc->SetPrefs(ctx, a.ID, p);
    // The text is cut because the CSS case alone would print some 20 KB.
    ASSERT_FALSE(r) << encodePrefs(p).dump().substr(0, 200);
    EXPECT_EQ(r.error().message(), "unsupported appearance setting");
  }
  // Reads the store itself, since the service would return defaults for bad stored text and so
  // hide that it had been saved.
  EXPECT_EQ(*st->Prefs(ctx, a.ID), "") << "nothing was stored";

  // The same limits from the inside: 360 degrees, an 18-digit ID and 20480 bytes of CSS all pass,
  // as does an empty radius.
  auto good = with([](Prefs& p) {
    p.Radius = "";
    p.Accent = "#abcdef";
    p.GradientAngle = 360;
    p.Shelves = std::vector<std::string>{"played", "collection:123456789012345678", "added"};
    p.CustomCSS = std::string(20480, 'a');
    p.HideTitles = true;
  });
  ASSERT_TRUE(svc->SetPrefs(ctx, a.ID, good));
  EXPECT_EQ(svc->Prefs(ctx, a.ID).first, good);

  // A request body is read strictly and over nothing.
  Prefs got = Prefs::zero();
  EXPECT_FALSE(decodePrefs(*parseJSON(R"({"theme":"dark","extra":1})"), got, true));
  // Starts again from empty, so that nothing from the refused decode can influence the next one.
  got = Prefs::zero();
  ASSERT_TRUE(decodePrefs(*parseJSON(R"({"theme":"dark"})"), got, true));
  // Decoding succeeds because absent keys are no error. It is the empty accent, tile and density
  // that fail validation.
  EXPECT_FALSE(got.Validate()) << "missing keys are not filled with defaults";
}

}  // namespace
}  // namespace hp::auth
