// Two-step sign-in with one-time codes, against a real database and vault.
#include <gtest/gtest.h>

#include <regex>

#include "auth/test_util.h"

namespace hp::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;

TEST(TOTPCode, RFC6238SHA1Vectors) {
  const std::string_view seed = "12345678901234567890";
  struct Case {
    // The times need 64 bits: 20000000000 does not fit in a 32-bit integer.
    std::int64_t t;
    std::string_view code;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    // The counter is the whole number of 30-second steps since the epoch, so t = 59 gives 59 / 30
    // = 1.
    EXPECT_EQ(totpAt(asBytes(seed), static_cast<std::uint64_t>(c.t / 30), 8), c.code) << c.t;
    // Six digits are the last six of the eight.
    EXPECT_EQ(totpAt(asBytes(seed), static_cast<std::uint64_t>(c.t / 30), 6), c.code.substr(2)) << c.t;
  }
}

TEST(TOTPCode, WindowOfOneStepEitherSideAndWhatCountsAsACode) {
  const std::string_view seed = "12345678901234567890";
  // 1800000015 / 30 is step 60000000 with 15 seconds already gone, so neither step boundary is
  // near enough to blur the window checks.
  const std::int64_t now = 1'800'000'015;  // mid-step
  const std::int64_t c = now / 30;
  auto at = [&](std::int64_t step) { return totpAt(asBytes(seed), static_cast<std::uint64_t>(step), 6); };
  // matchTOTP hands back the step that matched, not just a yes. With the previous step's code the
  // answer is c - 1, which lets a caller tell which step was used.
  for (std::int64_t d : {-1, 0, 1}) EXPECT_EQ(matchTOTP(asBytes(seed), at(c + d), now), c + d) << d;
  for (std::int64_t d : {-2, 2}) EXPECT_FALSE(matchTOTP(asBytes(seed), at(c + d), now)) << d;

  const auto code = at(c);
  // White space is ignored both around the digits and between them, so a code copied as two groups
  // of three still matches.
  for (const auto& typed : {code.substr(0, 3) + " " + code.substr(3), "  " + code + "\n"})
    EXPECT_EQ(matchTOTP(asBytes(seed), typed, now), c) << typed;
  // Too many digits, too few, letters and a dash are each refused. The dash that recovery codes
  // may carry is not dropped here.
  for (const auto& typed : {code + "0", code.substr(0, 5), std::string("abcdef"), code.substr(0, 3) + "-" + code.substr(3)})
    EXPECT_FALSE(matchTOTP(asBytes(seed), typed, now)) << typed;
}

TEST(TOTPCode, URIKeysInOrderAndLabelEscapedAsAPathSegment) {
  // Ten bytes are 80 bits, which is exactly 16 base32 characters, so the expected secret has no
  // padding.
  const std::uint8_t secret[] = {0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(TOTPURI("Hearthplay", "ada.b-c_d", secret),
            "otpauth://totp/Hearthplay:ada.b-c_d?algorithm=SHA1&digits=6&issuer=Hearthplay&period=30"
            "&secret=JBFHX9CSUMMI2IFV");
  // The issuer appears twice with different escaping: in the path a space becomes %20, in the
  // query it becomes a plus sign. The slash is %2F in both, and @ stays as it is in the label.
  EXPECT_EQ(TOTPURI("Den PC/2", "a@b", secret),
            "otpauth://totp/Den%20PC%2F2:a@b?algorithm=SHA1&digits=6&issuer=Den+PC%2F2&period=30"
            "&secret=JBFHX9CSUMMI2IFV");
  // Case, dash and spaces are removed before a recovery code is compared or hashed, so the tests
  // below must normalise in the same way when they search the table.
  EXPECT_EQ(normaliseRecovery("ABCDE-fgh ij"), "abcdefghij");
}

// Fixture for the service-level tests. turnOn enrols a user, ticketFor stands for a password step
// that has just succeeded, and codeAt works out codes from the test clock, which moves when a test
// calls advance.
class SecondFactor : public AuthTest {
 protected:
  // Turns codes on for `u`; the secret and the recovery codes.
  std::pair<Bytes, std::vector<std::string>> turnOn(const User& u) {
    auto setup = svc->BeginTOTP(ctx, u, "Hearthplay");
    EXPECT_TRUE(setup) << setup.error().message();
    auto secret = *base32Decode(setup->secret, Padding::Without);
    // Enabling spends the current step. A test that signs in straight after turnOn therefore needs
    // codeAt(secret, 1), a recovery code, or a moved clock.
    auto codes = svc->EnableTOTP(ctx, u.ID, codeAt(secret, 0));
    EXPECT_TRUE(codes) << codes.error().message();
    return {secret, codes ? *codes : std::vector<std::string>{}};
  }
  // The code of the step `offset` steps from now.
  std::string codeAt(const Bytes& secret, int offset) {
    // The division happens before the offset is added, so offset 1 is the next whole step and not
    // one second later.
    return totpAt(secret, static_cast<std::uint64_t>(clock.load() / 30 + offset), 6);
  }
  // Expects that a second step is needed, so it fails the test for a user who is locked or has
  // codes off. On an error the ticket returned is empty.
  std::string ticketFor(const User& u, bool remember = true) {
    auto s = svc->StartSecondFactor(ctx, u.ID, remember);
    EXPECT_TRUE(s && s->needed) << (s ? "not needed" : s.error().message());
    return s ? s->ticket : std::string();
  }
  // A success counts as false, and so does a refusal with a different error, so each check pins
  // down the exact reason.
  static bool refusedWith(const auto& r, const Error& e) { return !r && is(r.error(), e); }
};

TEST_F(SecondFactor, SetUpOnceConfirmWithACodeAndKeepOnlySealedValues) {
  auto a = admin("ada");
  // For a user without codes this is a success whose needed flag is false, not an error.
  auto off = svc->StartSecondFactor(ctx, a.ID, true);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->needed);
  EXPECT_TRUE(refusedWith(svc->EnableTOTP(ctx, a.ID, "123456"), ErrTwoFactorRestart));
  EXPECT_TRUE(refusedWith(svc->PendingTOTPURI(ctx, a, "Hearthplay"), ErrTwoFactorRestart));

  auto first = svc->BeginTOTP(ctx, a, "Hearthplay");
  auto setup = svc->BeginTOTP(ctx, a, "Hearthplay");  // a second begin replaces the secret
  ASSERT_TRUE(first && setup);
  EXPECT_NE(first->secret, setup->secret);
  // 32 base32 characters of 5 bits each carry 160 bits, a 20-byte secret.
  EXPECT_EQ(setup->secret.size(), 32u);
  EXPECT_EQ(setup->uri, *svc->PendingTOTPURI(ctx, a, "Hearthplay"));
  EXPECT_NE(setup->uri.find("&secret=" + setup->secret), std::string::npos);
  EXPECT_FALSE(svc->TOTPState(ctx, a.ID)->enabled) << "not on until confirmed";

  auto secret = *base32Decode(setup->secret, Padding::Without);
  auto old = *base32Decode(first->secret, Padding::Without);
  // This failure must leave the pending setup in place, because the next call confirms it with the
  // right secret.
  EXPECT_TRUE(refusedWith(svc->EnableTOTP(ctx, a.ID, codeAt(old, 0)), ErrBadCode)) << "the replaced secret is gone";
  auto codes = svc->EnableTOTP(ctx, a.ID, codeAt(secret, 0));
  ASSERT_TRUE(codes) << codes.error().message();
  ASSERT_EQ(codes->size(), 10u);
  const std::regex shape("[a-z2-7]{5}-[a-z2-7]{5}");
  for (const auto& c : *codes) EXPECT_TRUE(std::regex_match(c, shape)) << c;
  EXPECT_EQ(svc->TOTPState(ctx, a.ID)->recoveryLeft, 10);

  // Once codes are on, a new setup has to be refused, or it would replace the secret in use. The
  // pending URI is gone as well, so the confirmed secret is not shown again.
  EXPECT_TRUE(refusedWith(svc->BeginTOTP(ctx, a, "Hearthplay"), ErrTwoFactorOn));
  EXPECT_TRUE(refusedWith(svc->EnableTOTP(ctx, a.ID, codeAt(secret, 1)), ErrTwoFactorOn));
  EXPECT_TRUE(refusedWith(svc->PendingTOTPURI(ctx, a, "Hearthplay"), ErrTwoFactorRestart));

  // At rest: the secret sealed, the codes only as keyed hashes.
  auto row = sql("SELECT hex(secret_enc), recovery FROM user_totp");
  ASSERT_EQ(row.size(), 1u);
  // The query's hex() gives upper-case digits, so the secret's hex is raised to match. Without
  // that the search could miss a secret stored in the open and the test would still pass.
  auto secretHex = hexEncode(secret);
  for (auto& ch : secretHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(row[0][0].find(secretHex), std::string::npos);
  for (const auto& c : *codes) EXPECT_EQ(row[0][1].find(normaliseRecovery(c)), std::string::npos);
  // Proves that the column holds the index of the normalised code, under the label the service
  // must also use when it checks one.
  EXPECT_NE(row[0][1].find(hexEncode(vault.BlindIndex("user_totp.recovery", normaliseRecovery((*codes)[0])))),
            std::string::npos);
  // The one failure is the code from the replaced secret. The attempt made before any setup leaves
  // no event.
  EXPECT_EQ(sql("SELECT event FROM audit_log WHERE event LIKE 'second_factor.%'"),
            (store::testing::Rows{{"second_factor.failed"}, {"second_factor.enabled"}}));
}

TEST_F(SecondFactor, EachStepSignsInOnceAndTheEnablingCodeNever) {
  auto a = admin("ada");
  auto [secret, codes] = turnOn(a);
  // The step that turned codes on is spent, and so is any older one.
  for (int offset : {0, -1}) {
    auto t = ticketFor(a);
    // Offset -1 still lies inside the one-step window, so this refusal comes from the spent step
    // and not from the code's age.
    EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, t, codeAt(secret, offset)), ErrBadCode)) << offset;
  }
  auto done = svc->CompleteSecondFactor(ctx, ticketFor(a, false), codeAt(secret, 1));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->user, a);
  EXPECT_FALSE(done->remember) << "the password step's choice is carried";
  // The same code on a second ticket: refused, and not taken for a recovery code either.
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, ticketFor(a), codeAt(secret, 1)), ErrBadCode));
  // If codes were enabled at step s, s + 1 has now been used. Sixty seconds move the clock to s +
  // 2, so offset 0 is a fresh step again.
  advance(60s);
  EXPECT_TRUE(svc->CompleteSecondFactor(ctx, ticketFor(a), codeAt(secret, 0)));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE event = 'login.ok' AND detail = 'second factor'"),
            (store::testing::Rows{{"2"}}));
}

TEST_F(SecondFactor, RecoveryCodesWorkOnceInAnyCaseWithOrWithoutTheDash) {
  auto a = admin("ada");
  auto [secret, codes] = turnOn(a);
  // Built in upper case and without the dash, to differ from the issued form in both ways at once.
  std::string upper;
  for (char c : codes[3])
    if (c != '-') upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(svc->CompleteSecondFactor(ctx, ticketFor(a), upper));
  EXPECT_EQ(svc->TOTPState(ctx, a.ID)->recoveryLeft, 9);
  // The issued spelling of the code just used in upper case: both forms must count as one code.
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, ticketFor(a), codes[3]), ErrBadCode));
  ASSERT_TRUE(svc->CompleteSecondFactor(ctx, ticketFor(a), " " + codes[7] + " "));
  EXPECT_EQ(svc->TOTPState(ctx, a.ID)->recoveryLeft, 8);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE event = 'recovery_code.used'"), (store::testing::Rows{{"2"}}));
  // Another person's code is no good here.
  auto b = invited(a.ID, "member", "bob");
  auto [bSecret, bCodes] = turnOn(b);
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, ticketFor(a), bCodes[0]), ErrBadCode));
}

TEST_F(SecondFactor, FifthWrongCodeLocksTheUserAndKillsTheTicket) {
  auto a = admin("ada");
  auto [secret, codes] = turnOn(a);
  auto t = ticketFor(a);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, t, "000000"), ErrBadCode));
  // Taken now because StartSecondFactor refuses to issue tickets once the user is locked.
  auto spare = ticketFor(a);  // four wrong codes: not locked yet
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, t, "000000"), ErrBadCode));
  // Locked for 30 s, even for the right code; the spare ticket stays.
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, spare, codeAt(secret, 1)), ErrTooManyAttempts));
  EXPECT_TRUE(refusedWith(svc->StartSecondFactor(ctx, a.ID, true), ErrTooManyAttempts));
  // The lock covers turning codes off too, even with the right password.
  EXPECT_TRUE(refusedWith(svc->DisableTOTP(ctx, a.ID, "correct horse", ""), ErrTooManyAttempts));
  advance(30s);
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, t, codeAt(secret, 0)), ErrTicketExpired))
      << "five wrong codes end the ticket";
  // The sixth failure locks for a minute.
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, spare, "000000"), ErrBadCode));
  // Checks both sides of the boundary: refused at 59 seconds, accepted at exactly 60.
  advance(59s);
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, spare, codeAt(secret, 0)), ErrTooManyAttempts));
  advance(1s);
  ASSERT_TRUE(svc->CompleteSecondFactor(ctx, spare, codeAt(secret, 0)));
  // A success clears the count: four more wrong codes do not lock.
  for (int i = 0; i < 4; ++i) (void)svc->CompleteSecondFactor(ctx, ticketFor(a), "000000");
  EXPECT_TRUE(svc->StartSecondFactor(ctx, a.ID, true));
  // Five failures before the first lock, one after it and four at the end make 10. Attempts
  // refused by the lock or by an ended ticket are not recorded as failures.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE event = 'second_factor.failed'"), (store::testing::Rows{{"10"}}));
}

TEST_F(SecondFactor, TicketsLastFiveMinutesAndAreBoundToNothingElse) {
  auto a = admin("ada");
  auto [secret, codes] = turnOn(a);
  auto t = ticketFor(a);
  // The first ticket is refused at exactly five minutes, while the second is then one second old.
  // The refusal must not spend codes[0], because the next line uses it.
  advance(5min - 1s);
  auto late = ticketFor(a);
  advance(1s);
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, t, codes[0]), ErrTicketExpired));
  EXPECT_TRUE(svc->CompleteSecondFactor(ctx, late, codes[0]));
  // An empty ticket, an over-long one, one already used and one with an extra character all get
  // the same answer as an expired one.
  for (const auto& bad : {std::string(), std::string(65, 'a'), late, std::string("x") + late})
    EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, bad, codes[1]), ErrTicketExpired)) << bad;
}

TEST_F(SecondFactor, TurningOffByPasswordOrCode) {
  auto a = admin("ada");
  auto [secret, codes] = turnOn(a);
  // An over-long password is answered like any wrong one, without a separate error.
  EXPECT_TRUE(refusedWith(svc->DisableTOTP(ctx, a.ID, std::string(257, 'x'), ""), ErrWrongPassword));
  EXPECT_TRUE(refusedWith(svc->DisableTOTP(ctx, a.ID, "wrong horse", ""), ErrWrongPassword));
  // With an empty password the code is what gets checked, so the error changes to ErrBadCode.
  EXPECT_TRUE(refusedWith(svc->DisableTOTP(ctx, a.ID, "", "000000"), ErrBadCode));
  ASSERT_TRUE(svc->DisableTOTP(ctx, a.ID, "", codes[0]));
  EXPECT_FALSE(svc->TOTPState(ctx, a.ID)->enabled);
  EXPECT_FALSE(svc->StartSecondFactor(ctx, a.ID, true)->needed);
  // codes[1] was not used, so the refusal is due to the feature being off.
  EXPECT_TRUE(refusedWith(svc->DisableTOTP(ctx, a.ID, "", codes[1]), ErrTwoFactorOff));
  // A ticket from before it was turned off now meets a feature that is off.
  auto [secret2, codes2] = turnOn(a);
  auto t = ticketFor(a);
  ASSERT_TRUE(svc->DisableTOTP(ctx, a.ID, "correct horse", ""));
  EXPECT_TRUE(refusedWith(svc->CompleteSecondFactor(ctx, t, codes2[0]), ErrTwoFactorOff));
  // Turning off removes the row altogether instead of marking it.
  EXPECT_TRUE(sql("SELECT * FROM user_totp").empty());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE event = 'second_factor.disabled'"), (store::testing::Rows{{"2"}}));
}

}  // namespace
}  // namespace hp::auth
