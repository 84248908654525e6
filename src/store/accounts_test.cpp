/*
 * Exercises the account side of the store: users, invites, sessions, preferences, audit entries,
 * TOTP, passkeys, limits, play time and trusted devices. Tests get their users from one fixture,
 * which makes the first with CreateFirstUser and later ones by redeeming an invite of the first.
 * Calls such as CreateSession and AddPasskey write the new ID back into the struct they are given,
 * and later steps build on that ID. Details the store's own calls would not show, such as NULL
 * against empty text, are read with raw SQL. DecodeCollections works on plain text without the
 * fixture.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_util.h"

namespace hp::store {
namespace {

using testing::bytes;
using testing::Rows;

// Keeps the users made so far, because the first of them is the creator of every invite that
// addUser needs for the next one.
class AccountsTest : public testing::StoreTest {
 protected:
  // Builds a user in memory only; ID stays 0 until a store call inserts it. Name and index bytes
  // are derived from the same name, so two users with one name collide.
  User newUser(std::string_view name, std::string role = "member") {
    User u;
    u.UsernameEnc = bytes(std::string("sealed-") + std::string(name));
    u.UsernameIdx = bytes(std::string("idx-") + std::string(name));
    u.PasswordHash = "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
    u.Role = std::move(role);
    u.Color = "#3366ff";
    u.CreatedAt = 1000;
    return u;
  }
  // A user made through an invite (the one path that inserts users after the first).
  User addUser(std::string_view name, std::string role = "member") {
    // Valid from 1 to 1'000'000, so the redemption at time 10 below falls inside the window. The
    // token carries the name, which keeps the invites of different users apart.
    Invite inv{0, bytes(std::string("inv-") + std::string(name)), role, 0, 1, 1'000'000, std::nullopt};
    // The deletion test counts on this: once the first user goes, the invites that brought in the
    // others have lost their creator.
    if (!users.empty()) inv.CreatedBy = users.front().ID;
    User u = newUser(name, role);
    if (users.empty()) {
      auto r = store->CreateFirstUser(ctx, u);
      EXPECT_TRUE(r && *r);
    } else {
      EXPECT_TRUE(store->CreateInvite(ctx, inv));
      auto r = store->RedeemInvite(ctx, inv.ID, 10, u);
      EXPECT_TRUE(r) << r.error().message();
    }
    // Stored after the insert, so the copy carries the ID the store assigned.
    users.push_back(u);
    return u;
  }
  // The table name is joined into the SQL as it is, so pass literals only. The helper returns
  // cells as text, hence stoll.
  std::int64_t count(const std::string& table) { return std::stoll(sql("SELECT COUNT(*) FROM " + table)[0][0]); }

  // Copies from the moment of creation; later changes or deletions in the store don't reach them.
  std::vector<User> users;
};

// CreateFirstUser has two levels of result: an error, or a bool telling whether the user was
// inserted. A refused second user is a success holding false.
TEST_F(AccountsTest, FirstUserOnlyWhileThereIsNone) {
  User first = newUser("ada", "admin");
  auto r = store->CreateFirstUser(ctx, first);
  ASSERT_TRUE(r && *r);
  EXPECT_GT(first.ID, 0);

  User second = newUser("bob", "admin");
  r = store->CreateFirstUser(ctx, second);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // A refused insert leaves the struct alone, so the ID still reads 0.
  EXPECT_EQ(second.ID, 0);
  EXPECT_EQ(store->CountUsers(ctx).value(), 1);

  auto got = store->UserByIndex(ctx, first.UsernameIdx);
  ASSERT_TRUE(got);
  // The whole struct can be compared because the insert wrote the ID into first; every other field
  // has to survive the round trip.
  EXPECT_EQ(*got, first);
  EXPECT_EQ(store->UserByID(ctx, first.ID).value(), first);
  // The index is a blob: the same bytes as text find nothing.
  EXPECT_TRUE(is(store->UserByIndex(ctx, bytes("idx-nobody")).error(), ErrNoRow));
}

TEST_F(AccountsTest, UsersListCountAndChange) {
  auto ada = addUser("ada", "admin");
  auto bob = addUser("bob");
  auto cy = addUser("cy", "restricted");
  EXPECT_EQ(store->CountUsers(ctx).value(), 3);
  EXPECT_EQ(store->CountAdmins(ctx).value(), 1);
  EXPECT_EQ(store->ListUsers(ctx).value(), (std::vector<User>{ada, bob, cy}));

  ASSERT_TRUE(store->SetPasswordHash(ctx, bob.ID, "new-hash"));
  EXPECT_EQ(store->UserByID(ctx, bob.ID)->PasswordHash, "new-hash");
  // No user has ID 999: changing or deleting a missing user is reported as ErrNoRow, not as a
  // silent success.
  EXPECT_TRUE(is(store->SetPasswordHash(ctx, 999, "x").error(), ErrNoRow));
  EXPECT_TRUE(is(store->DeleteUser(ctx, 999).error(), ErrNoRow));
  ASSERT_TRUE(store->DeleteUser(ctx, cy.ID));
  EXPECT_TRUE(is(store->UserByID(ctx, cy.ID).error(), ErrNoRow));
}

// Deletion treats linked rows in three ways: personal rows and invites go, audit entries stay with
// their user ID, and trusted devices stay but lose their creator.
TEST_F(AccountsTest, DeletingAUserCascadesAsDesigned) {
  auto admin = addUser("ada", "admin");
  auto kid = addUser("kid", "restricted");
  auto other = addUser("other");

  // Both users get the same set of rows. The second set is the control: it shows that the deletion
  // reaches only the rows of the deleted user.
  for (const auto& u : {admin, kid}) {
    Session s{0, bytes("tok-" + std::to_string(u.ID)), u.ID, "phone", true, 1, 1, 99};
    ASSERT_TRUE(store->CreateSession(ctx, s));
    Invite inv{0, bytes("made-by-" + std::to_string(u.ID)), "member", u.ID, 1, 99, std::nullopt};
    ASSERT_TRUE(store->CreateInvite(ctx, inv));
    ASSERT_TRUE(store->SavePrefs(ctx, u.ID, R"({"theme":"dark"})"));
    ASSERT_TRUE(store->SetDailyMinutes(ctx, u.ID, 60));
    ASSERT_TRUE(store->AddPlayTime(ctx, u.ID, "2026-01-02", 30));
    ASSERT_TRUE(store->SaveTOTPPending(ctx, u.ID, bytes("secret")));
    Passkey p{0, u.ID, bytes("cred-" + std::to_string(u.ID)), "{}", "key", 1, 0};
    ASSERT_TRUE(store->AddPasskey(ctx, p));
    ASSERT_TRUE(store->Audit(ctx, 5, u.ID, "login.ok", ""));
    ASSERT_TRUE(store->AddTrustedDevice(ctx, bytes("dev-" + std::to_string(u.ID)), "tv", u.ID, 1));
  }

  ASSERT_TRUE(store->DeleteUser(ctx, admin.ID));

  const std::string id = std::to_string(admin.ID);
  // Each of these tables got exactly one row per user above, so 0 for the admin and 1 for kid are
  // the only right counts.
  for (const char* table : {"sessions", "prefs", "user_limits", "play_time", "user_totp", "passkeys"}) {
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = " + id), (Rows{{"0"}})) << table;
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = " + std::to_string(kid.ID)),
              (Rows{{"1"}}))
        << table;
  }
  // Invites the admin made go (the ones that brought kid and other in, and the new one).
  EXPECT_EQ(sql("SELECT COUNT(*) FROM invites WHERE created_by = " + id), (Rows{{"0"}}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM invites WHERE created_by = " + std::to_string(kid.ID)), (Rows{{"1"}}));
  // The audit entry still holds the ID of the deleted user, so the log remains readable by user
  // afterwards.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE user_id = " + id), (Rows{{"1"}}));

  auto devices = store->ListTrustedDevices(ctx);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  // The ID is copied from the result itself, so this checks the other fields: the creator that was
  // the admin now reads as 0.
  EXPECT_EQ((*devices)[0], (TrustedDevice{(*devices)[0].ID, "tv", 0, 1}));
  EXPECT_EQ((*devices)[1].CreatedBy, kid.ID);
  // Losing the invite that brought a user in does not remove that user.
  EXPECT_TRUE(store->UserByID(ctx, other.ID));
}

TEST_F(AccountsTest, RedeemInviteIsAllOrNothing) {
  auto admin = addUser("ada", "admin");
  // Makes an invite by the admin, created at 100, and returns it with its ID filled in; only token
  // and expiry differ between the cases.
  auto mk = [&](std::string token, std::int64_t expires) {
    Invite inv{0, bytes(token), "member", admin.ID, 100, expires, std::nullopt};
    EXPECT_TRUE(store->CreateInvite(ctx, inv));
    return inv;
  };
  const std::int64_t now = 500;

  // A taken name: the invite stays unused.
  Invite taken = mk("taken", 1000);
  User dup = newUser("ada");
  // The index bytes of "ada" exist already, so the user insert fails. The invite must not be left
  // marked as used, or a retry with a free name would be impossible.
  auto r = store->RedeemInvite(ctx, taken.ID, now, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDuplicate)) << r.error().message();
  EXPECT_EQ(dup.ID, 0);
  EXPECT_FALSE(store->InviteByTokenHash(ctx, bytes("taken"))->UsedAt.has_value());

  // Expiring exactly now, or gone: no user is made.
  for (std::int64_t id : {mk("expiring", now).ID, std::int64_t{4242}}) {
    User u = newUser("zed");
    // With now at 500, an invite that expires at 500 is already refused: the expiry must lie after
    // now. ID 4242 matches no invite and gives the same error.
    r = store->RedeemInvite(ctx, id, now, u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoRow));
  }
  EXPECT_EQ(store->CountUsers(ctx).value(), 1);

  User zed = newUser("zed");
  // The invite that failed on the duplicate name above is redeemed here, which proves that the
  // failed attempt did not consume it.
  ASSERT_TRUE(store->RedeemInvite(ctx, taken.ID, now, zed));
  EXPECT_GT(zed.ID, admin.ID);
  auto inv = store->InviteByTokenHash(ctx, bytes("taken"));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->UsedAt, std::optional<std::int64_t>(now));
  EXPECT_EQ(inv->Role, "member");
  EXPECT_EQ(inv->CreatedBy, admin.ID);

  // Used already.
  User again = newUser("yan");
  // The name is new, so the refusal can only come from the used invite.
  EXPECT_TRUE(is(store->RedeemInvite(ctx, taken.ID, now, again).error(), ErrNoRow));
  EXPECT_TRUE(is(store->InviteByTokenHash(ctx, bytes("nope")).error(), ErrNoRow));
}

TEST_F(AccountsTest, Sessions) {
  auto ada = addUser("ada", "admin");
  auto bob = addUser("bob");
  // The last three numbers are creation, last use and expiry. Last use is 20, 50 and 30 for a, b
  // and c, so a list with the latest first reads b, c, a.
  Session a{0, bytes("a"), ada.ID, "laptop", true, 10, 20, 100};
  Session b{0, bytes("b"), ada.ID, "phone", false, 10, 50, 200};
  Session c{0, bytes("c"), ada.ID, "tv", false, 10, 30, 300};
  Session other{0, bytes("o"), bob.ID, "pc", false, 10, 10, 100};
  // Pointers, not copies: CreateSession has to write the IDs into the four variables used below.
  for (Session* s : {&a, &b, &c, &other}) ASSERT_TRUE(store->CreateSession(ctx, *s));

  EXPECT_EQ(store->SessionByTokenHash(ctx, bytes("b")).value(), b);
  EXPECT_EQ(store->ListSessions(ctx, ada.ID).value(), (std::vector<Session>{b, c, a}));

  // Moves both last use and expiry; the new expiry of 400 is what lets this session outlive the
  // cleanup at 100 below.
  ASSERT_TRUE(store->TouchSession(ctx, a.ID, 60, 400));
  auto touched = store->SessionByTokenHash(ctx, bytes("a")).value();
  EXPECT_EQ(touched.LastSeen, 60);
  EXPECT_EQ(touched.ExpiresAt, 400);

  EXPECT_TRUE(is(store->DeleteSession(ctx, bob.ID, a.ID).error(), ErrNoRow));  // not bob's
  ASSERT_TRUE(store->DeleteSession(ctx, ada.ID, c.ID));
  // With c deleted, ada has a and b left. Keeping a removes just b, so the count is 1, and bob's
  // session is not included.
  EXPECT_EQ(store->DeleteOtherSessions(ctx, ada.ID, a.ID).value(), 1);
  EXPECT_EQ(store->ListSessions(ctx, ada.ID).value(), (std::vector<Session>{touched}));

  // Expiry is inclusive: a session expiring exactly now goes.
  EXPECT_EQ(store->DeleteExpiredSessions(ctx, 100).value(), 1);
  EXPECT_TRUE(is(store->SessionByTokenHash(ctx, bytes("o")).error(), ErrNoRow));
  // Created with expiry 100 as well, but touched to 400, so the cleanup at 100 passes it by.
  EXPECT_TRUE(store->SessionByTokenHash(ctx, bytes("a")));
}

TEST_F(AccountsTest, PrefsAndAudit) {
  auto ada = addUser("ada", "admin");
  // A user without saved preferences reads as empty text, not as ErrNoRow.
  EXPECT_EQ(store->Prefs(ctx, ada.ID).value(), "");
  ASSERT_TRUE(store->SavePrefs(ctx, ada.ID, R"({"theme":"dark"})"));
  ASSERT_TRUE(store->SavePrefs(ctx, ada.ID, R"({"theme":"light"})"));
  EXPECT_EQ(store->Prefs(ctx, ada.ID).value(), R"({"theme":"light"})");

  // User 0 stands for no user and is stored as NULL, as the raw query below shows.
  ASSERT_TRUE(store->Audit(ctx, 7, 0, "setup.done", ""));
  ASSERT_TRUE(store->Audit(ctx, 8, ada.ID, "login.ok", "from 10.0.0.2"));
  EXPECT_EQ(sql("SELECT at, user_id, event, detail FROM audit_log ORDER BY id"),
            (Rows{{"7", "NULL", "setup.done", ""}, {"8", std::to_string(ada.ID), "login.ok", "from 10.0.0.2"}}));
}

TEST_F(AccountsTest, TOTPPendingEnableAndRecovery) {
  auto ada = addUser("ada", "admin");
  EXPECT_TRUE(is(store->TOTPByUser(ctx, ada.ID).error(), ErrNoRow));

  ASSERT_TRUE(store->SaveTOTPPending(ctx, ada.ID, bytes("s1")));
  // Plants old recovery codes behind the store's back, so that the next pending save has to prove
  // it resets them to an empty list.
  sql("UPDATE user_totp SET recovery = '[\"stale\"]'");
  ASSERT_TRUE(store->SaveTOTPPending(ctx, ada.ID, bytes("s2")));
  EXPECT_EQ(store->TOTPByUser(ctx, ada.ID).value(), (TOTP{ada.ID, bytes("s2"), 0, "[]"}));

  // Recovery codes cannot be swapped before the factor is on.
  EXPECT_FALSE(store->ReplaceRecovery(ctx, ada.ID, "[]", R"(["x"])").value());

  // Enabling turns a pending row on and sets its time to 50. A second call finds nothing pending
  // and gets ErrNoRow.
  ASSERT_TRUE(store->EnableTOTP(ctx, ada.ID, 50, R"(["h1","h2"])"));
  EXPECT_TRUE(is(store->EnableTOTP(ctx, ada.ID, 60, "[]").error(), ErrNoRow));

  // An enabled factor can't be overwritten by a new pending secret; s2, the time and the codes
  // must all remain.
  auto again = store->SaveTOTPPending(ctx, ada.ID, bytes("s3"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrDuplicate));
  const TOTP on{ada.ID, bytes("s2"), 50, R"(["h1","h2"])"};
  EXPECT_EQ(store->TOTPByUser(ctx, ada.ID).value(), on);

  // ReplaceRecovery swaps only if the given old text equals the stored one. A mismatch returns
  // false without an error and changes nothing, so of two callers holding the same old list only
  // one can succeed.
  EXPECT_FALSE(store->ReplaceRecovery(ctx, ada.ID, R"(["h1"])", R"(["h2"])").value());
  EXPECT_EQ(store->TOTPByUser(ctx, ada.ID).value(), on);
  EXPECT_TRUE(store->ReplaceRecovery(ctx, ada.ID, R"(["h1","h2"])", R"(["h2"])").value());
  EXPECT_EQ(store->TOTPByUser(ctx, ada.ID)->Recovery, R"(["h2"])");

  ASSERT_TRUE(store->DeleteTOTP(ctx, ada.ID));
  EXPECT_TRUE(is(store->TOTPByUser(ctx, ada.ID).error(), ErrNoRow));
  // After deletion the setup can start over, which was refused while the factor was on.
  ASSERT_TRUE(store->SaveTOTPPending(ctx, ada.ID, bytes("s4")));
}

TEST_F(AccountsTest, Passkeys) {
  auto ada = addUser("ada", "admin");
  auto bob = addUser("bob");
  Passkey p1{0, ada.ID, bytes("c1"), R"({"n":1})", "laptop", 5, 0};
  Passkey p2{0, ada.ID, bytes("c2"), R"({"n":2})", "phone", 6, 0};
  ASSERT_TRUE(store->AddPasskey(ctx, p1));
  ASSERT_TRUE(store->AddPasskey(ctx, p2));
  // Credential IDs are unique across all users, so bob can't register one that ada holds.
  Passkey dup{0, bob.ID, bytes("c1"), "{}", "stolen", 7, 0};
  auto r = store->AddPasskey(ctx, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDuplicate));

  EXPECT_EQ(store->PasskeysByUser(ctx, ada.ID).value(), (std::vector<Passkey>{p1, p2}));
  EXPECT_EQ(store->PasskeyByCredential(ctx, bytes("c2")).value(), p2);
  EXPECT_TRUE(is(store->PasskeyByCredential(ctx, bytes("c3")).error(), ErrNoRow));

  // Rename and delete take the owner as well as the passkey ID; for another user the passkey
  // counts as missing.
  EXPECT_TRUE(is(store->RenamePasskey(ctx, bob.ID, p1.ID, "mine").error(), ErrNoRow));
  ASSERT_TRUE(store->RenamePasskey(ctx, ada.ID, p1.ID, "work laptop"));
  // Takes no user ID. It replaces the stored JSON along with the time of use, while the new name
  // and creation time stay.
  ASSERT_TRUE(store->MarkPasskeyUsed(ctx, p1.ID, 77, R"({"n":9})"));
  auto got = store->PasskeyByCredential(ctx, bytes("c1")).value();
  EXPECT_EQ(got, (Passkey{p1.ID, ada.ID, bytes("c1"), R"({"n":9})", "work laptop", 5, 77}));

  EXPECT_TRUE(is(store->DeletePasskey(ctx, bob.ID, p1.ID).error(), ErrNoRow));
  ASSERT_TRUE(store->DeletePasskey(ctx, ada.ID, p1.ID));
  EXPECT_EQ(store->PasskeysByUser(ctx, ada.ID).value(), (std::vector<Passkey>{p2}));
}

TEST_F(AccountsTest, LimitsAreMadeOnDemandForExistingUsersOnly) {
  auto kid = addUser("kid", "restricted");
  auto teen = addUser("teen", "restricted");
  // No limits row exists yet, and the read gives the defaults without creating one.
  EXPECT_EQ(store->GetLimits(ctx, kid.ID).value(), Limits{});

  // All three setters run before the loop body starts. None may create a row for a user who
  // doesn't exist, which the count of 0 confirms.
  for (auto r : {store->SetDailyMinutes(ctx, 999, 30), store->SetPinHash(ctx, 999, "h"),
                 store->SetAllowedCollections(ctx, 999, std::vector<std::int64_t>{1})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoRow));
  }
  EXPECT_EQ(count("user_limits"), 0);

  // Any order of setters works; an empty PIN hash is stored as empty text.
  ASSERT_TRUE(store->SetPinHash(ctx, kid.ID, "pin-hash"));
  ASSERT_TRUE(store->SetDailyMinutes(ctx, kid.ID, 90));
  // The list keeps its order: 3, 1 is stored as [3,1], not sorted.
  ASSERT_TRUE(store->SetAllowedCollections(ctx, kid.ID, std::vector<std::int64_t>{3, 1}));
  ASSERT_TRUE(store->SetAllowedCollections(ctx, teen.ID, std::vector<std::int64_t>{}));
  ASSERT_TRUE(store->SetPinHash(ctx, teen.ID, ""));
  EXPECT_EQ(sql("SELECT user_id, COALESCE(allowed_collections, 'NULL'), daily_minutes, pin_hash FROM user_limits "
                "ORDER BY user_id"),
            (Rows{{std::to_string(kid.ID), "[3,1]", "90", "pin-hash"}, {std::to_string(teen.ID), "[]", "0", ""}}));

  const Limits kidLimits{std::vector<std::int64_t>{3, 1}, 90, "pin-hash"};
  EXPECT_EQ(store->GetLimits(ctx, kid.ID).value(), kidLimits);
  EXPECT_EQ(store->GetLimits(ctx, teen.ID).value(), (Limits{std::vector<std::int64_t>{}, 0, ""}));
  // An empty PIN hash means no PIN, so teen is left out despite having a row.
  EXPECT_EQ(store->UsersWithPin(ctx).value(), (std::set<std::int64_t>{kid.ID}));

  // No list and an empty list are different states: the first is stored as NULL, the second as [].
  ASSERT_TRUE(store->SetAllowedCollections(ctx, teen.ID, std::nullopt));
  EXPECT_EQ(sql("SELECT allowed_collections IS NULL FROM user_limits WHERE user_id = " + std::to_string(teen.ID)),
            (Rows{{"1"}}));
  auto all = store->AllLimits(ctx).value();
  EXPECT_EQ(all, (std::map<std::int64_t, Limits>{{kid.ID, kidLimits}, {teen.ID, Limits{}}}));
}

// Only absent text gives no list. Text that can't be read as a list of numbers gives an empty one,
// even "[4,", where the 4 is dropped. ListGames takes a missing list as no filter and an empty one
// as no games, so damaged text must not turn into a missing list.
TEST(DecodeCollections, StoredTextToList) {
  using List = std::optional<std::vector<std::int64_t>>;
  const struct {
    std::optional<std::string_view> text;
    List want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"[]", std::vector<std::int64_t>{}},
      {"null", std::vector<std::int64_t>{}},
      {"[4,2]", std::vector<std::int64_t>{4, 2}},
      {"[4,", std::vector<std::int64_t>{}},
      {R"(["x"])", std::vector<std::int64_t>{}},
      {"", std::vector<std::int64_t>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCollections(c.text), c.want) << (c.text ? *c.text : "NULL");
}

TEST_F(AccountsTest, PlayTimeAddsUpPerDay) {
  auto kid = addUser("kid", "restricted");
  auto teen = addUser("teen", "restricted");
  // Zero and negative amounts succeed but leave no row, so play time can't be reduced this way.
  ASSERT_TRUE(store->AddPlayTime(ctx, kid.ID, "2026-03-01", 0));
  ASSERT_TRUE(store->AddPlayTime(ctx, kid.ID, "2026-03-01", -5));
  EXPECT_EQ(count("play_time"), 0);

  ASSERT_TRUE(store->AddPlayTime(ctx, kid.ID, "2026-03-01", 30));
  ASSERT_TRUE(store->AddPlayTime(ctx, kid.ID, "2026-03-01", 45));
  ASSERT_TRUE(store->AddPlayTime(ctx, kid.ID, "2026-03-02", 10));
  ASSERT_TRUE(store->AddPlayTime(ctx, teen.ID, "2026-03-01", 5));
  // 30 and 45 on the same day add up to 75; the 10 of the next day stay separate.
  EXPECT_EQ(store->PlayTime(ctx, kid.ID, "2026-03-01").value(), 75);
  EXPECT_EQ(store->PlayTime(ctx, kid.ID, "2026-02-28").value(), 0);
  EXPECT_EQ(store->PlayTimeForDay(ctx, "2026-03-01").value(),
            (std::map<std::int64_t, std::int64_t>{{kid.ID, 75}, {teen.ID, 5}}));
}

TEST_F(AccountsTest, TrustedDevices) {
  auto ada = addUser("ada", "admin");
  auto id1 = store->AddTrustedDevice(ctx, bytes("d1"), "living room tv", ada.ID, 10);
  auto id2 = store->AddTrustedDevice(ctx, bytes("d2"), "tablet", 0, 11);
  ASSERT_TRUE(id1 && id2);
  // The token hash must be unique, whatever the label or creator.
  EXPECT_TRUE(isUnique(store->AddTrustedDevice(ctx, bytes("d1"), "again", 0, 12)));

  EXPECT_TRUE(store->IsTrustedDevice(ctx, bytes("d1")).value());
  EXPECT_FALSE(store->IsTrustedDevice(ctx, bytes("d3")).value());
  EXPECT_EQ(store->ListTrustedDevices(ctx).value(),
            (std::vector<TrustedDevice>{{*id1, "living room tv", ada.ID, 10}, {*id2, "tablet", 0, 11}}));

  ASSERT_TRUE(store->DeleteTrustedDevice(ctx, *id1));
  // Deleting twice is an error the second time, since no row is left to remove.
  EXPECT_TRUE(is(store->DeleteTrustedDevice(ctx, *id1).error(), ErrNoRow));
  EXPECT_FALSE(store->IsTrustedDevice(ctx, bytes("d1")).value());
}

}  // namespace
}  // namespace hp::store
