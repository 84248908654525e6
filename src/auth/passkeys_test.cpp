// Passkey ceremonies of the account service, with a software authenticator and a real database.
#include <gtest/gtest.h>

#include "auth/test_util.h"
#include "auth/webauthn_test_util.h"

namespace hp::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::SoftAuthenticator;
using testing::Tweak;

// Passed to both begin and finish, because the finish methods refuse a relying party that differs
// from the one the ceremony started with.
const RelyingParty kRP{"den.example.net", "https://den.example.net", "Den PC"};

class Passkeys : public AuthTest {
 protected:
  // Runs a whole registration against the software authenticator. An error from begin is returned
  // like one from finish, so a test can expect either kind from this one call. The tweak alters
  // the authenticator's answer, not the request.
  Result<PasskeyInfo> add(const User& u, SoftAuthenticator& a, std::string_view name = "Phone", const Tweak& t = {}) {
    HP_TRY(auto begun, svc->BeginPasskeyRegistration(ctx, u, name, kRP));
    return svc->FinishPasskeyRegistration(ctx, u, begun.token, a.create(begun.options, kRP.origin, t).dump(), kRP);
  }
  // The same round trip for sign-in; no account is passed in, since the authenticator's answer has
  // to supply it.
  Result<User> signIn(SoftAuthenticator& a, const Tweak& t = {}) {
    HP_TRY(auto begun, svc->BeginPasskeyLogin(kRP));
    return svc->FinishPasskeyLogin(ctx, kRP, begun.token, a.get(begun.options, kRP.origin, t).dump());
  }
  // True when the call failed with exactly this error; an unexpected success or a different error
  // both give false.
  static bool refusedWith(const auto& r, const Error& e) { return !r && is(r.error(), e); }
};

// Follows one passkey from the creation options through registration and sign-in to the list, the
// exclusion list and the audit log.
TEST_F(Passkeys, RegisterThenSignInWithoutAUsername) {
  auto a = admin("ada");
  auto begun = svc->BeginPasskeyRegistration(ctx, a, "  Pixel  ", kRP);
  ASSERT_TRUE(begun) << begun.error().message();
  const auto& pk = begun->options["publicKey"];
  // Recomputed with the label written out, so that a change of label in the service, which would
  // cut off registered passkeys, fails here.
  auto handle = vault.BlindIndex("passkeys.user_handle", std::to_string(a.ID));
  EXPECT_EQ(pk["user"]["id"], base64Encode(handle, Base64::RawUrl));
  EXPECT_EQ(pk["user"]["name"], "ada");
  EXPECT_EQ(pk["rp"], (nlohmann::json{{"name", "Den PC"}, {"id", "den.example.net"}}));
  EXPECT_EQ(pk["authenticatorSelection"]["residentKey"], "required");
  EXPECT_EQ(pk["authenticatorSelection"]["userVerification"], "required");

  SoftAuthenticator key;
  auto info = svc->FinishPasskeyRegistration(ctx, a, begun->token, key.create(begun->options, kRP.origin).dump(), kRP);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Name, "Pixel");
  EXPECT_EQ(info->LastUsed, TimePoint{});

  // Moves the clock on, so that the last use checked below cannot be confused with the time of
  // registration.
  advance(10s);
  auto who = signIn(key);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, a);
  auto list = svc->ListPasskeys(ctx, a.ID);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).LastUsed, fromUnixSeconds(clock.load()));
  // The next registration names this one as excluded.
  auto again = svc->BeginPasskeyRegistration(ctx, a, "Laptop", kRP);
  // The stored credential must decode again for its id to turn up here, so this checks the saved
  // form as well.
  EXPECT_EQ(again->options["publicKey"]["excludeCredentials"][0]["id"], base64Encode(key.id(), Base64::RawUrl));
  EXPECT_EQ(sql("SELECT event, detail FROM audit_log WHERE event IN ('passkey.added', 'login.ok')"),
            (store::testing::Rows{{"passkey.added", ""}, {"login.ok", "passkey"}}));
}

TEST_F(Passkeys, NamesLimitAndDuplicates) {
  auto a = admin("ada");
  // Spaces alone, nothing at all, and 41 characters, which is one more than the limit.
  for (auto name : {std::string("   "), std::string(), std::string(41, 'x')})
    EXPECT_TRUE(refusedWith(svc->BeginPasskeyRegistration(ctx, a, name, kRP), ErrBadPasskeyName)) << name;
  // Forty characters of three bytes each, 120 bytes in all: accepted, because the limit counts
  // characters. This ceremony is left unfinished and adds no passkey.
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\u732b";
  EXPECT_TRUE(svc->BeginPasskeyRegistration(ctx, a, cjk, kRP));

  SoftAuthenticator key;
  ASSERT_TRUE(add(a, key));
  // The software authenticator does not act on the exclusion list, so the refusal comes from the
  // store's duplicate check when the registration finishes.
  EXPECT_TRUE(refusedWith(add(a, key), ErrPasskeyExists));
  auto b = invited(a.ID, "member", "bob");
  EXPECT_TRUE(refusedWith(add(b, key), ErrPasskeyExists)) << "a credential id is unique over all accounts";

  // Nineteen rows written directly, each with its own credential id, join the one real passkey to
  // make twenty. The next begin is then refused at the limit.
  for (int i = 1; i < 20; ++i) {
    store::Passkey p{0, a.ID, Bytes(8, static_cast<std::uint8_t>(i)), "{}", "k", 1, 0};
    ASSERT_TRUE(st->AddPasskey(ctx, p));
  }
  EXPECT_TRUE(refusedWith(svc->BeginPasskeyRegistration(ctx, a, "21st", kRP), ErrPasskeyLimit));
}

// Walks through the ways a ceremony is lost: wrong kind, second use, another person, age, an
// unknown token and a bad answer. Each case begins a new registration where the one before used
// its ceremony up.
TEST_F(Passkeys, CeremoniesAreUsedOnceByTheirOwnKindAndPerson) {
  auto a = admin("ada");
  auto b = invited(a.ID, "member", "bob");
  SoftAuthenticator key;
  auto reg = svc->BeginPasskeyRegistration(ctx, a, "Phone", kRP);
  auto login = svc->BeginPasskeyLogin(kRP);
  ASSERT_TRUE(reg && login);
  auto answer = key.create(reg->options, kRP.origin).dump();
  // The kind is checked before the answer is parsed, so it does not matter that a registration
  // answer is sent to the sign-in.
  EXPECT_TRUE(refusedWith(svc->FinishPasskeyLogin(ctx, kRP, reg->token, answer), ErrCeremonyExpired)) << "wrong kind";
  EXPECT_TRUE(refusedWith(svc->FinishPasskeyRegistration(ctx, a, reg->token, answer, kRP), ErrCeremonyExpired))
      << "taken even by a failed finish";

  reg = svc->BeginPasskeyRegistration(ctx, a, "Phone", kRP);
  answer = key.create(reg->options, kRP.origin).dump();
  EXPECT_TRUE(refusedWith(svc->FinishPasskeyRegistration(ctx, b, reg->token, answer, kRP), ErrCeremonyExpired))
      << "another person";

  reg = svc->BeginPasskeyRegistration(ctx, a, "Phone", kRP);
  answer = key.create(reg->options, kRP.origin).dump();
  // Exactly the lifetime: a ceremony is valid while now is before its expiry, so at five minutes
  // it has already ended.
  advance(5min);
  EXPECT_TRUE(refusedWith(svc->FinishPasskeyRegistration(ctx, a, reg->token, answer, kRP), ErrCeremonyExpired))
      << "five minutes old";
  EXPECT_TRUE(refusedWith(svc->FinishPasskeyRegistration(ctx, a, "", answer, kRP), ErrCeremonyExpired));

  // A bad answer is a failed passkey and uses up the ceremony.
  reg = svc->BeginPasskeyRegistration(ctx, a, "Phone", kRP);
  // The answer is correct except for the origin the authenticator signs for, so the ceremony is
  // found and verification is what fails.
  Tweak t;
  t.origin = "https://evil.example.net";
  EXPECT_TRUE(refusedWith(
      svc->FinishPasskeyRegistration(ctx, a, reg->token, key.create(reg->options, kRP.origin, t).dump(), kRP),
      ErrPasskeyFailed));
  // Even a correct answer comes too late now, because the failed attempt has removed the ceremony.
  EXPECT_TRUE(refusedWith(
      svc->FinishPasskeyRegistration(ctx, a, reg->token, key.create(reg->options, kRP.origin).dump(), kRP),
      ErrCeremonyExpired));
  EXPECT_TRUE(svc->ListPasskeys(ctx, a.ID)->empty());
}

// Tests both ways the table shrinks: emptied when over the limit, and swept of expired entries.
TEST_F(Passkeys, ACeremonyFloodEmptiesTheTable) {
  auto first = svc->BeginPasskeyLogin(kRP);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(svc->BeginPasskeyLogin(kRP));
  // The limit is checked before inserting and must be exceeded, so the table reaches 1001 entries.
  EXPECT_EQ(svc->ceremonyCount(), 1001u);
  // This begin finds 1001 entries, clears them all and then stores its own, which leaves one.
  ASSERT_TRUE(svc->BeginPasskeyLogin(kRP));
  EXPECT_EQ(svc->ceremonyCount(), 1u);
  SoftAuthenticator key;
  EXPECT_TRUE(refusedWith(svc->FinishPasskeyLogin(ctx, kRP, first->token, key.get(first->options, kRP.origin).dump()),
                          ErrCeremonyExpired));
  // Expired ones are swept by the next begin.
  advance(5min);
  // The one entry left is now five minutes old. Had the sweep missed it, the count would be 2.
  ASSERT_TRUE(svc->BeginPasskeyLogin(kRP));
  EXPECT_EQ(svc->ceremonyCount(), 1u);
}

TEST_F(Passkeys, SignInRefusesForeignHandlesUnknownKeysAndClones) {
  auto a = admin("ada");
  auto b = invited(a.ID, "member", "bob");
  SoftAuthenticator key, stranger;
  ASSERT_TRUE(add(a, key));
  // The signature comes from the right key, but the handle names bob, who does not own the
  // credential.
  Tweak bobs;
  bobs.userHandle = svc->userHandle(b.ID);
  EXPECT_TRUE(refusedWith(signIn(key, bobs), ErrPasskeyFailed)) << "handle of another account";
  Tweak none;
  none.noUserHandle = true;
  EXPECT_TRUE(refusedWith(signIn(key, none), ErrPasskeyFailed)) << "no handle";
  EXPECT_TRUE(refusedWith(signIn(stranger), ErrPasskeyFailed)) << "unknown credential";
  Tweak unverified;
  // Reports that the user was present but not verified, which is refused since verification is
  // required.
  unverified.flags = webauthn::FlagUP;
  EXPECT_TRUE(refusedWith(signIn(key, unverified), ErrPasskeyFailed));

  // Two good sign-ins move the stored counter on, so that the repeated counter below looks like a
  // copied key.
  ASSERT_TRUE(signIn(key));
  ASSERT_TRUE(signIn(key));
  const auto used = svc->ListPasskeys(ctx, a.ID)->at(0).LastUsed;
  // Without this hour, a last use wrongly updated by the refused sign-in could carry the same
  // second and go unnoticed.
  advance(1h);
  Tweak clone;
  clone.counter = key.counter();  // a copy of the key that signs with the counter it had
  EXPECT_TRUE(refusedWith(signIn(key, clone), ErrPasskeyFailed));
  EXPECT_EQ(svc->ListPasskeys(ctx, a.ID)->at(0).LastUsed, used) << "a refused sign-in is not a use";
  EXPECT_EQ(sql("SELECT user_id FROM audit_log WHERE event = 'passkey.clone_warning'"),
            (store::testing::Rows{{std::to_string(a.ID)}}));
}

TEST_F(Passkeys, RenameAndDeleteOnlyOwnPasskeys) {
  auto a = admin("ada");
  auto b = invited(a.ID, "member", "bob");
  SoftAuthenticator key;
  auto info = add(a, key);
  ASSERT_TRUE(info);
  // The passkey exists but belongs to ada, so for bob it is an unknown item, not a forbidden one.
  EXPECT_TRUE(refusedWith(svc->RenamePasskey(ctx, b.ID, info->ID, "Mine"), ErrUnknownItem));
  EXPECT_TRUE(refusedWith(svc->RenamePasskey(ctx, a.ID, info->ID, " "), ErrBadPasskeyName));
  ASSERT_TRUE(svc->RenamePasskey(ctx, a.ID, info->ID, " Work laptop "));
  EXPECT_EQ(svc->ListPasskeys(ctx, a.ID)->at(0).Name, "Work laptop");
  EXPECT_TRUE(refusedWith(svc->DeletePasskey(ctx, b.ID, info->ID), ErrUnknownItem));
  ASSERT_TRUE(svc->DeletePasskey(ctx, a.ID, info->ID));
  EXPECT_TRUE(svc->ListPasskeys(ctx, a.ID)->empty());
  // The authenticator still holds its key; with the row gone the credential is simply unknown to
  // the service.
  EXPECT_TRUE(refusedWith(signIn(key), ErrPasskeyFailed));
  // One row, because bob's refused attempt was not recorded as a removal.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE event = 'passkey.removed'"), (store::testing::Rows{{"1"}}));
}

}  // namespace
}  // namespace hp::auth
