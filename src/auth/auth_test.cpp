// Accounts, sign-in and sessions against a real database and vault.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "auth/test_util.h"

namespace hp::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;

// The name table sits on the edges of the rule: 2 to 32 ASCII characters, a letter or digit first,
// then also dot, underscore or dash. The two long names have 32 and 33 characters. "Zoë" fails
// because its last letter is two bytes outside ASCII.
TEST(AuthRules, UsernamesAndPasswordLengths) {
  struct Case {
    std::string_view name;
    bool ok;
  } names[] = {{"ab", true},  {"a", false},          {"Zoë", false},      {"_ab", false}, {"a.b-c_d", true},
               {"9lives", true}, {std::string_view("abcdefghijklmnopqrstuvwxyz012345"), true},
               {"abcdefghijklmnopqrstuvwxyz0123456", false}, {"a b", false}, {"", false}};
  for (const auto& c : names) EXPECT_EQ(ValidateUsername(c.name).has_value(), c.ok) << c.name;

  auto t = newToken();
  ASSERT_TRUE(t);
  // 43 characters is what 32 bytes take in base64 without padding: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(t->text.size(), 43u);
  EXPECT_EQ(t->digest, tokenDigest(t->text));
  EXPECT_EQ(t->digest.size(), 32u);
}

// CreateFirstAdmin counts the accounts before it builds a record, so the second call is refused
// with ErrSetupDone although its name and password are fine.
TEST_F(AuthTest, FirstAdminOnceThenSetupDone) {
  auto u = svc->CreateFirstAdmin(ctx, "  Ada  ", "correct horse");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Username, "Ada");
  EXPECT_EQ(u->Role, "admin");
  EXPECT_EQ(u->Color, "#7C9CFF");
  auto again = svc->CreateFirstAdmin(ctx, "bob", "correct horse");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrSetupDone));
  // The name is kept only sealed.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users WHERE CAST(username_enc AS TEXT) LIKE '%Ada%'"),
            (store::testing::Rows{{"0"}}));
  EXPECT_EQ(sql("SELECT user_id, event, detail FROM audit_log"),
            (store::testing::Rows{{std::to_string(u->ID), "setup.admin_created", ""}}));
}

// The minimum counts code points and the maximum counts bytes, so the cases mix one-byte, two-byte
// and three-byte characters: seven of the two-byte ones fail at 14 bytes, while eight three-byte
// ones pass at 24.
TEST_F(AuthTest, NewAccountPasswordRules) {
  struct Case {
    std::string pw;
    const Error* want;
  } cases[] = {
      {"1234567", &ErrPasswordTooShort},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", &ErrPasswordTooShort},  // 7 characters, 14 bytes
      {"\u732b\u732b\u732b\u732b\u732b\u732b\u732b\u732b", nullptr},        // 8 characters
      {std::string(256, 'x'), nullptr},
      {std::string(257, 'x'), &ErrPasswordTooLong},
  };
  auto a = admin();
  int i = 0;
  for (const auto& c : cases) {
    auto inv = svc->CreateInvite(ctx, a.ID, "member");
    ASSERT_TRUE(inv);
    auto u = svc->AcceptInvite(ctx, inv->first, fmt::format("user{}", i++), c.pw);
    if (c.want) {
      ASSERT_FALSE(u) << c.pw;
      EXPECT_TRUE(is(u.error(), *c.want)) << u.error().message();
      // newUserRecord rejects the password before RedeemInvite runs, so nothing has marked the
      // invite as used.
      EXPECT_TRUE(svc->InviteRole(ctx, inv->first)) << "a refused account leaves the invite usable";
    } else {
      EXPECT_TRUE(u) << u.error().message();
    }
  }
}

// Login hands the name to usernameIndex as typed, so the match rests on the index treating case
// and outer spaces alike.
TEST_F(AuthTest, LoginFindsTheNameInAnyCaseAndRefusesWrongOnes) {
  auto a = admin("Ada");
  auto u = svc->Login(ctx, "  aDA ", "correct horse", "10.0.0.2");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u, a);
  for (auto [name, pw] : {std::pair{"ada", "wrong horse"}, std::pair{"nobody", "correct horse"}}) {
    auto r = svc->Login(ctx, name, pw, "10.0.0.2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wrong username or password");
  }
  // A name differing only in case is taken.
  auto inv = svc->CreateInvite(ctx, a.ID, "member");
  auto dup = svc->AcceptInvite(ctx, inv->first, "ADA", "password123");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is(dup.error(), ErrUsernameTaken));
  EXPECT_TRUE(svc->AcceptInvite(ctx, inv->first, "ada2", "password123")) << "the invite is still usable";
}

// With every hashing slot taken, a call that hashes waits for one; a call that does not hash
// answers at once. A request that ends while waiting gets its context's error.
TEST_F(AuthTest, UnknownUsersSpendAHashButOverlongPasswordsDoNot) {
  admin();
  // The test takes the slots itself, so from here on a call that hashes has to wait in acquire.
  for (std::size_t i = 0; i < HashSlots; ++i) ASSERT_TRUE(svc->acquireHashSlot(ctx));

  // Login turns this down on length before looking up the name. If it tried to hash, it would hang
  // here, as no slot is free.
  auto overlong = svc->Login(ctx, "ada", std::string(257, 'x'), "10.0.0.9");
  ASSERT_FALSE(overlong);
  EXPECT_TRUE(is(overlong.error(), ErrWrongPassword));

  auto unknown = std::async(std::launch::async, [&] { return svc->Login(ctx, "nobody", "whatever12", "10.0.0.9"); });
  auto leaving = Context::background().withCancel();
  auto known = std::async(std::launch::async, [&] { return svc->Login(leaving, "ada", "whatever12", "10.0.0.9"); });
  EXPECT_EQ(unknown.wait_for(200ms), std::future_status::timeout) << "an unknown name must wait to hash too";
  EXPECT_EQ(known.wait_for(0ms), std::future_status::timeout);
  // Cancelling has to end the wait while the slots are still taken, so this sign-in comes back
  // without having hashed.
  leaving.cancel();
  auto k = known.get();
  ASSERT_FALSE(k);
  EXPECT_TRUE(is(k.error(), ErrCanceled)) << k.error().message();

  // One slot lets the unknown sign-in run its dummy check and give the slot back. The test still
  // holds HashSlots - 1, which is why the loop below starts at 1.
  svc->releaseHashSlot();
  auto u = unknown.get();
  ASSERT_FALSE(u);
  EXPECT_TRUE(is(u.error(), ErrWrongPassword));
  for (std::size_t i = 1; i < HashSlots; ++i) svc->releaseHashSlot();
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.9"));
}

// Only a few sign-ins queue for a hashing slot; the rest are turned away at once instead of
// each holding a server thread while it waits.
TEST_F(AuthTest, OnlyAFewSignInsWaitForAHashingSlot) {
  admin();
  for (std::size_t i = 0; i < HashSlots; ++i) ASSERT_TRUE(svc->acquireHashSlot(ctx));
  auto waiting = Context::background().withCancel();
  std::vector<std::future<Result<User>>> queued;
  for (std::size_t i = 0; i < HashWaiters; ++i)
    queued.push_back(std::async(std::launch::async, [&] { return svc->Login(waiting, "nobody", "whatever12", "10.0.0.7"); }));
  // The threads enter the queue at their own pace, so poll for up to 10 seconds (1000 times 10 ms)
  // until the count is reached.
  for (int i = 0; i < 1000 && svc->hashWaiters() < HashWaiters; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svc->hashWaiters(), HashWaiters);
  // The queue is full: the next one is refused without waiting.
  auto extra = svc->Login(ctx, "ada", "correct horse", "10.0.0.8");
  // The refusal comes from the queue being full, not from the password: acquire returns ErrBusy
  // before a wait starts.
  ASSERT_FALSE(extra);
  EXPECT_TRUE(is(extra.error(), ErrBusy)) << extra.error().message();
  waiting.cancel();
  for (auto& q : queued) EXPECT_TRUE(is(q.get().error(), ErrCanceled));
  for (std::size_t i = 0; i < HashSlots; ++i) svc->releaseHashSlot();
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.8")) << "the queue empties again";
}

// Guesses from many devices lock the account for the network, never for the PC itself.
TEST_F(AuthTest, GuessesFromTheNetworkDoNotLockThePCOut) {
  admin();
  // Ten addresses with five failures each make 50, the account threshold. Each address reaches its
  // own lock with its fifth guess, so no guess is turned away uncounted.
  for (int a = 1; a <= 10; ++a)
    for (int i = 0; i < 5; ++i) (void)svc->Login(ctx, "ada", "nope-nope", fmt::format("10.0.1.{}", a));
  // This address has no failures of its own, so the refusal can come from the account entry alone.
  auto remote = svc->Login(ctx, "ada", "correct horse", "10.0.2.1");
  ASSERT_FALSE(remote);
  EXPECT_TRUE(is(remote.error(), ErrTooManyAttempts));
  for (const char* pc : {"127.0.0.1", "::1"}) EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", pc)) << pc;
}

TEST_F(AuthTest, LockoutGrowsAndAppliesToTheRightPasswordToo) {
  auto a = admin();
  // Four failures stay below the threshold of five, and the success after them erases the count,
  // so the next series starts from 1.
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(is(svc->Login(ctx, "ada", "nope-nope", "10.0.0.5").error(), ErrWrongPassword));
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.5")) << "four failures lock nothing";
  // The fifth failure sets a lock of 30 s. The clock moves when advance is called, so the checks
  // at 29 s and 30 s hit the edge exactly.
  for (int i = 1; i <= 5; ++i) (void)svc->Login(ctx, "ada", "nope-nope", "10.0.0.5");
  auto locked = svc->Login(ctx, "ada", "correct horse", "10.0.0.5");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "too many wrong attempts; try again in a few minutes");
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.6")) << "other addresses are not locked";
  advance(29s);
  EXPECT_FALSE(svc->Login(ctx, "ada", "correct horse", "10.0.0.5"));
  advance(1s);
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.5"));
  // The success forgot this address's count: one more failure does not lock again.
  (void)svc->Login(ctx, "ada", "nope-nope", "10.0.0.5");
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.5"));

  auto fails = sql("SELECT detail FROM audit_log WHERE event = 'login.failed' ORDER BY id");
  // 4 + 5 + 1 wrong passwords; sign-ins refused by the lock are not logged as failures.
  ASSERT_EQ(fails.size(), 10u);
  // Row 8 is the fifth failure of the second series; row 9 is the first after the success, counted
  // from 1 again.
  EXPECT_EQ(fails[8][0], "failures=5");
  EXPECT_EQ(fails[9][0], "failures=1");
  (void)a;
}

TEST_F(AuthTest, FiftyFailuresFromManyAddressesLockTheAccount) {
  admin();
  // The pair i / 4 and i % 4 does not repeat, so the 50 failures come from 50 addresses with one
  // each. No address comes near its own lock, and the account entry decides.
  for (int i = 0; i < 50; ++i) (void)svc->Login(ctx, "ada", "nope-nope", fmt::format("10.1.{}.{}", i / 4, i % 4));
  EXPECT_TRUE(is(svc->Login(ctx, "ada", "correct horse", "192.168.1.77").error(), ErrTooManyAttempts));
  advance(15min);
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "192.168.1.77"));
}

TEST_F(AuthTest, RehashesPasswordsMadeWithWeakerSettings) {
  auto a = admin();
  auto stronger = testing::testVault({.Time = 2, .Memory = 64, .Threads = 2, .SaltLen = 16, .KeyLen = 32});
  auto s2 = Service::New(*st, stronger, [this] { return fromUnixSeconds(clock.load()); });
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->Login(ctx, "ada", "correct horse", "10.0.0.1"));
  auto h = sql(fmt::format("SELECT password_hash FROM users WHERE id = {}", a.ID));
  // t=2 in the stored text shows that Login replaced the hash after the password had matched.
  EXPECT_NE(h[0][0].find("t=2"), std::string::npos) << h[0][0];
  EXPECT_TRUE(svc->Login(ctx, "ada", "correct horse", "10.0.0.1"));
}

TEST_F(AuthTest, SessionsSlideOnlyWhenRemembered) {
  auto a = admin();
  auto remembered = svc->CreateSession(ctx, a.ID, "Firefox on Linux", true);
  auto brief = svc->CreateSession(ctx, a.ID, std::string(100, 'd'), false);
  ASSERT_TRUE(remembered && brief);
  auto first = svc->SessionUser(ctx, *brief);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session.Device, std::string(80, 'd'));
  EXPECT_EQ(first->user, a);
  EXPECT_EQ(first->session.ExpiresAt - first->session.CreatedAt, std::chrono::seconds(12h));

  // last_seen moves at most once a minute.
  advance(59s);
  // 59 s after creation the session is used but not touched; at 60 s the touch is due and
  // last_seen becomes the current time.
  EXPECT_EQ(svc->SessionUser(ctx, *remembered)->session.LastSeen, fromUnixSeconds(clock - 59));
  advance(1s);
  EXPECT_EQ(svc->SessionUser(ctx, *remembered)->session.LastSeen, fromUnixSeconds(clock));

  // However often it is used, a session without remember ends 12 hours after sign-in.
  advance(11h);
  EXPECT_TRUE(svc->SessionUser(ctx, *brief));
  // 1 min + 11 h + 59 min is 12 h to the second, and the end itself already counts as expired.
  advance(59min);
  EXPECT_FALSE(svc->SessionUser(ctx, *brief));
  // Used every day, a remembered one never ends.
  for (int day = 0; day < 40; ++day) {
    advance(24h);
    EXPECT_TRUE(svc->SessionUser(ctx, *remembered)) << day;
  }
  // The expired one was deleted on its first use after the end.
  EXPECT_EQ(svc->ListSessions(ctx, a.ID)->size(), 1u);
  advance(31 * 24h);
  EXPECT_TRUE(is(svc->SessionUser(ctx, *remembered).error(), ErrNotSignedIn));
}

TEST_F(AuthTest, BadTokensAreNotSignedIn) {
  auto a = admin();
  auto tok = svc->CreateSession(ctx, a.ID, "x", true);
  for (std::string t : {std::string(), std::string(65, 'a'), *tok + "x", std::string("a")}) {
    auto r = svc->SessionUser(ctx, t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(is(r.error(), ErrNotSignedIn));
  }
  // Deleting the user ends the session with it.
  auto inv = svc->CreateInvite(ctx, a.ID, "member");
  auto m = svc->AcceptInvite(ctx, inv->first, "max", "password123");
  auto mtok = svc->CreateSession(ctx, m->ID, "x", true);
  // SessionUser answers ErrNotSignedIn both when the session row is missing and when its user is,
  // so the check below holds whichever of the two it meets.
  ASSERT_TRUE(svc->DeleteUser(ctx, a.ID, m->ID));
  EXPECT_TRUE(is(svc->SessionUser(ctx, *mtok).error(), ErrNotSignedIn));
}

TEST_F(AuthTest, LogoutListRevokeAndRevokeOthers) {
  auto a = admin();
  auto b = invited(a.ID, "member", "bea");
  std::vector<std::string> toks;
  for (int i = 0; i < 3; ++i) {
    toks.push_back(*svc->CreateSession(ctx, a.ID, fmt::format("dev{}", i), true));
    // Two minutes are more than the touch interval, so each use writes a new last_seen and the
    // three sessions get distinct times to sort by.
    advance(2min);
    ASSERT_TRUE(svc->SessionUser(ctx, toks.back()));
  }
  auto bTok = *svc->CreateSession(ctx, b.ID, "bea's", true);
  auto list = svc->ListSessions(ctx, a.ID);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Device, "dev2") << "most recently used first";

  auto mine = svc->SessionUser(ctx, toks[0])->session.ID;
  auto bs = svc->SessionUser(ctx, bTok)->session.ID;
  // Sessions are deleted by user and session ID together, so another person's ID looks like one
  // that does not exist.
  EXPECT_TRUE(is(svc->RevokeSession(ctx, a.ID, bs).error(), ErrUnknownItem)) << "someone else's session";
  ASSERT_TRUE(svc->RevokeSession(ctx, a.ID, (*list)[0].ID));
  EXPECT_EQ(*svc->RevokeOtherSessions(ctx, a.ID, mine), 1);
  EXPECT_EQ(*svc->RevokeOtherSessions(ctx, a.ID, mine), 0);
  EXPECT_TRUE(svc->SessionUser(ctx, bTok)) << "other people keep theirs";

  EXPECT_EQ(*svc->Logout(ctx, toks[0]), mine);
  EXPECT_EQ(*svc->Logout(ctx, toks[0]), 0);
  EXPECT_FALSE(svc->SessionUser(ctx, toks[0]));
  // The refused revocation and the second RevokeOtherSessions, which removed nothing, leave no
  // rows; Logout writes none either.
  EXPECT_EQ(sql("SELECT event, detail FROM audit_log WHERE event LIKE 'session.%' ORDER BY id"),
            (store::testing::Rows{{"session.revoked", fmt::format("session={}", (*list)[0].ID)},
                                  {"session.revoked_others", "count=1"}}));
}

TEST_F(AuthTest, ASessionEndsAtOnceThoughItWasJustUsed) {
  // Every request asks for its session; one that was just answered must still be refused
  // the moment it ends, whichever way it ends.
  auto a = admin();
  struct Case {
    std::string name;
    std::function<void(const User&, const SignedIn&, const std::string& token)> end;
  };
  const std::vector<Case> cases = {
      {"revoked",
       [&](const User& u, const SignedIn& s, const std::string&) {
         ASSERT_TRUE(svc->RevokeSession(ctx, u.ID, s.session.ID));
       }},
      {"signed out elsewhere",
       [&](const User& u, const SignedIn&, const std::string&) {
         auto keep = svc->CreateSession(ctx, u.ID, "other", true);
         ASSERT_EQ(*svc->RevokeOtherSessions(ctx, u.ID, svc->SessionUser(ctx, *keep)->session.ID), 1);
       }},
      {"logged out", [&](const User&, const SignedIn&, const std::string& t) { ASSERT_GT(*svc->Logout(ctx, t), 0); }},
      {"account deleted",
       [&](const User& u, const SignedIn&, const std::string&) { ASSERT_TRUE(svc->DeleteUser(ctx, a.ID, u.ID)); }},
      {"removed in the database",
       [&](const User& u, const SignedIn& s, const std::string&) {
         // Goes around the service, so the refusal has to come from the store's accounts version
         // and not from anything the service clears itself.
         ASSERT_TRUE(st->DeleteSession(ctx, u.ID, s.session.ID));
       }},
      {"expired", [&](const User&, const SignedIn&, const std::string&) { advance(30s); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = invited(a.ID, "member", fmt::format("user{}", n++));
    // Without remember, the touch below leaves the end where it is; otherwise the expired case
    // would not expire.
    auto tok = *svc->CreateSession(ctx, u.ID, "phone", false);
    // A session of 12 hours, last touched 20 s before its end.
    advance(12h - 20s);
    // Two uses on purpose. The first touches the session, which changes the accounts version and
    // makes what it kept stale; the second reads again and keeps a current copy. Without it, the
    // call after the end would read the rows anyway and the kept copy would go untested.
    ASSERT_TRUE(svc->SessionUser(ctx, tok));
    auto s = svc->SessionUser(ctx, tok);
    ASSERT_TRUE(s);
    // The expired case moves 30 s, from 20 s before the end to 10 s past it. That is under the
    // touch interval, so the expiry check alone has to refuse the kept copy.
    c.end(u, *s, tok);
    auto again = svc->SessionUser(ctx, tok);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is(again.error(), ErrNotSignedIn));
  }
}

TEST_F(AuthTest, PruneRemovesOnlyExpiredSessions) {
  auto a = admin();
  auto keep = *svc->CreateSession(ctx, a.ID, "long", true);
  (void)*svc->CreateSession(ctx, a.ID, "short", false);
  // 12 h is exactly the short session's end, so pruning has to include sessions that end at this
  // second.
  advance(12h);
  EXPECT_EQ(*svc->PruneSessions(ctx), 1);
  // Reads the table directly, since ListSessions leaves out expired rows whether or not they were
  // deleted.
  EXPECT_EQ(sql("SELECT device FROM sessions"), (store::testing::Rows{{"long"}}));
  EXPECT_TRUE(svc->SessionUser(ctx, keep));
}

TEST_F(AuthTest, ChangePasswordKeepsOnlyTheCurrentSession) {
  auto a = admin();
  auto here = *svc->CreateSession(ctx, a.ID, "here", true);
  auto there = *svc->CreateSession(ctx, a.ID, "there", true);
  auto cur = svc->SessionUser(ctx, here)->session.ID;
  // Both refusals happen before the new hash is stored and the other sessions are deleted.
  EXPECT_TRUE(is(svc->ChangePassword(ctx, a.ID, cur, "wrong horse", "battery staple").error(), ErrWrongPassword));
  EXPECT_TRUE(is(svc->ChangePassword(ctx, a.ID, cur, "correct horse", "short").error(), ErrPasswordTooShort));
  EXPECT_TRUE(svc->SessionUser(ctx, there)) << "a refused change signs nobody out";
  ASSERT_TRUE(svc->ChangePassword(ctx, a.ID, cur, "correct horse", "battery staple"));
  EXPECT_TRUE(svc->SessionUser(ctx, here));
  EXPECT_FALSE(svc->SessionUser(ctx, there));
  EXPECT_FALSE(svc->Login(ctx, "ada", "correct horse", "10.0.0.1"));
  EXPECT_TRUE(svc->Login(ctx, "ada", "battery staple", "10.0.0.1"));
}

TEST_F(AuthTest, TheLastAdminStays) {
  auto a = admin();
  auto r = svc->DeleteUser(ctx, a.ID, a.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the last admin can't be removed");
  auto b = invited(a.ID, "admin", "bob");
  EXPECT_EQ(b.Color, Palette[1]);
  ASSERT_TRUE(svc->DeleteUser(ctx, a.ID, a.ID)) << "an admin may leave while another stays";
  // One admin is left now, so the same self-removal that just worked is refused.
  EXPECT_TRUE(is(svc->DeleteUser(ctx, b.ID, b.ID).error(), ErrLastAdmin));
  EXPECT_TRUE(is(svc->DeleteUser(ctx, b.ID, 999).error(), ErrUnknownItem));
  EXPECT_TRUE(is(svc->UserByID(ctx, a.ID).error(), ErrUnknownItem));
}

TEST_F(AuthTest, InvitesExpireAreUsedOnceAndKnowTheirRole) {
  auto a = admin();
  EXPECT_FALSE(svc->CreateInvite(ctx, a.ID, "owner"));
  auto inv = svc->CreateInvite(ctx, a.ID, "restricted");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->second, fromUnixSeconds(clock) + 24h);
  EXPECT_EQ(*svc->InviteRole(ctx, inv->first), "restricted");
  EXPECT_TRUE(is(svc->InviteRole(ctx, "not-a-token").error(), ErrBadInvite));

  // Two people at once: one account, one refusal.
  std::optional<Result<User>> r1, r2;
  // The names differ, so the loser cannot fail with ErrUsernameTaken. userMu_ runs the two calls
  // one after the other, and the second finds the invite spent when it tries to redeem it.
  std::thread t1([&] { r1 = svc->AcceptInvite(ctx, inv->first, "kid1", "password123"); });
  std::thread t2([&] { r2 = svc->AcceptInvite(ctx, inv->first, "kid2", "password123"); });
  t1.join();
  t2.join();
  ASSERT_NE(r1->has_value(), r2->has_value());
  const auto& loser = r1->has_value() ? *r2 : *r1;
  EXPECT_TRUE(is(loser.error(), ErrBadInvite));
  EXPECT_TRUE(is(svc->InviteRole(ctx, inv->first).error(), ErrBadInvite));

  auto late = svc->CreateInvite(ctx, a.ID, "member");
  // 24 h is the end itself, which already counts as expired both for asking the role and for
  // accepting.
  advance(24h);
  EXPECT_TRUE(is(svc->InviteRole(ctx, late->first).error(), ErrBadInvite));
  EXPECT_TRUE(is(svc->AcceptInvite(ctx, late->first, "late", "password123").error(), ErrBadInvite));
  EXPECT_EQ(sql("SELECT event, detail FROM audit_log WHERE event LIKE 'invite.%' ORDER BY id"),
            (store::testing::Rows{{"invite.created", "role=restricted"},
                                  {"invite.accepted", "role=restricted"},
                                  {"invite.created", "role=member"}}));
}

}  // namespace
}  // namespace hp::auth
