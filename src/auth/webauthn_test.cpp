// The relying party's checks, each broken on purpose by a software authenticator with a real key.
#include "auth/webauthn.h"

#include <gtest/gtest.h>

#include "auth/webauthn_test_util.h"

namespace hp::auth::webauthn {
namespace {

using testing::SoftAuthenticator;
using testing::Tweak;

// Runs registration and sign-in between a software authenticator and the relying party's parse and
// verify functions, then checks what is accepted, refused or stored. One Ceremony supplies both
// the options the authenticator answers and the expectation the verifier compares with, so a
// mismatch comes from the Tweak and not from the setup. A credential from registerWith is passed
// on to signInWith, which hands it by reference to a verifier that updates its counter and clone
// flag. Refusals are matched on a fragment of the error message, so rewording an error in the
// verifier can fail cases here. The last test calls the two binary parsers directly.
const std::string kRP = "den.example.net";
const std::string kOrigin = "https://den.example.net";

// The challenge is drawn once per object. Options and want() must come from the same Ceremony, or
// verification fails on the challenge before reaching the rule under test.
struct Ceremony {
  Bytes challenge = *randomBytes(ChallengeBytes);
  Expectation want() const { return {challenge, kRP, kOrigin}; }
  nlohmann::json creation() const {
    // The user id, 32 bytes of 7, is what the authenticator keeps and returns as userHandle at
    // sign-in.
    return creationOptions(kRP, "Den PC", {Bytes(32, 7), "ada"}, challenge, {}, 300000);
  }
  nlohmann::json request() const { return requestOptions(kRP, challenge, 300000); }
};

// The answer is dumped to text and parsed again, so the JSON reader is exercised too. A parse
// error and a verification error come back the same way, and the caller can tell them apart only
// by message.
Result<Credential> registerWith(SoftAuthenticator& a, const Tweak& t = {}) {
  Ceremony c;
  auto resp = parseRegistrationResponse(a.create(c.creation(), kOrigin, t).dump());
  if (!resp) return fail(resp.error());
  return verifyRegistration(c.want(), *resp);
}

// A successful sign-in changes cred. Callers that need the old state afterwards pass a copy.
Result<void> signInWith(SoftAuthenticator& a, Credential& cred, const Tweak& t = {}) {
  Ceremony c;
  auto resp = parseAssertionResponse(a.get(c.request(), kOrigin, t).dump());
  if (!resp) return fail(resp.error());
  return verifyAssertion(c.want(), *resp, cred);
}

// ASSERT_FALSE leaves only this helper, before error() is read on a success. The caller's loop
// goes on to its next case.
void expectRefused(const Result<void>& r, std::string_view why, std::string_view label) {
  ASSERT_FALSE(r) << label;
  EXPECT_NE(r.error().message().find(why), std::string::npos) << label << ": " << r.error().message();
}

TEST(WebAuthnRegistration, EachAlgorithmAndAcceptedAttestation) {
  struct Case {
    std::int64_t alg;
    std::string fmt;
    std::string type;
  } cases[] = {
      {AlgES256, "none", "none"},  {AlgES256, "packed", "self"}, {AlgEdDSA, "none", "none"},
      {AlgEdDSA, "packed", "self"}, {AlgRS256, "packed", "self"},
  };
  for (const auto& c : cases) {
    SoftAuthenticator a(c.alg);
    Tweak t;
    t.fmt = c.fmt;
    // The default flags are UP | UV, which would leave both backup fields false and fail the
    // combined check below.
    t.flags = FlagUP | FlagUV | FlagBE | FlagBS;
    auto cred = registerWith(a, t);
    ASSERT_TRUE(cred) << c.alg << " " << c.fmt << ": " << cred.error().message();
    EXPECT_EQ(cred->id, a.id());
    EXPECT_EQ(cred->alg, c.alg);
    EXPECT_EQ(cred->attestationType, c.type);
    EXPECT_EQ(cred->attestationFormat, c.fmt);
    EXPECT_TRUE(cred->backupEligible && cred->backupState && cred->userVerified);
    EXPECT_EQ(cred->transports, std::vector<std::string>{"internal"});
    EXPECT_EQ(cred->attachment, "platform");
    // The stored record comes back the same, and signs in.
    auto back = decodeCredential(encodeCredential(*cred).dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *cred);
    Tweak again;
    // The sign-in repeats the registration flags because backup eligibility must match the stored
    // record; the assertion test below shows a change being refused.
    again.flags = *t.flags;
    auto in = signInWith(a, *back, again);
    ASSERT_TRUE(in) << c.alg << ": " << in.error().message();
    // create() reported counter 0 and get() adds one, so the first sign-in stores 1.
    EXPECT_EQ(back->signCount, 1u);
  }
}

TEST(WebAuthnRegistration, EveryRuleRefusesItsFault) {
  SoftAuthenticator a;
  // Starts from a default Tweak, so whatever the edit leaves alone keeps its valid value.
  auto with = [](auto f) {
    Tweak t;
    f(t);
    return t;
  };
  // The text in why must occur in the error, which shows that the intended rule refused and not an
  // earlier one. For example, "example.net" is a parent domain of kRP, but its hash differs, so
  // the rp id hash check must answer.
  struct Case {
    std::string label;
    Tweak tweak;
    std::string why;
  } cases[] = {
      {"get instead of create", with([](Tweak& t) { t.type = "webauthn.get"; }), "client data type"},
      {"another challenge", with([](Tweak& t) { t.challenge = Bytes(32, 1); }), "challenge"},
      {"another origin", with([](Tweak& t) { t.origin = "https://evil.example.net"; }), "origin"},
      {"origin with a port", with([](Tweak& t) { t.origin = kOrigin + ":8443"; }), "origin"},
      {"plain http", with([](Tweak& t) { t.origin = "http://den.example.net"; }), "origin"},
      {"cross-origin frame", with([](Tweak& t) { t.crossOrigin = true; }), "cross-origin"},
      {"another rp id", with([](Tweak& t) { t.rpID = "example.net"; }), "rp id hash"},
      {"not verified", with([](Tweak& t) { t.flags = FlagUP; }), "not verified"},
      {"not present", with([](Tweak& t) { t.flags = FlagUV; }), "not present"},
      {"backed up, not eligible", with([](Tweak& t) { t.flags = FlagUP | FlagUV | FlagBS; }), "backup eligible"},
      {"bad self signature", with([](Tweak& t) { t.fmt = "packed"; t.badSignature = true; }), "signature"},
      {"self attestation, other alg", with([](Tweak& t) { t.fmt = "packed-other-alg"; }), "alg differs"},
  };
  for (const auto& c : cases) {
    auto r = registerWith(a, c.tweak);
    // Drops the credential type to fit expectRefused. An unexpected success stays a success and is
    // reported there under its label.
    expectRefused(r ? Result<void>() : fail(r.error()), c.why, c.label);
  }
}

TEST(WebAuthnRegistration, TheBrowsersJSONIsReadStrictlyWhereItMatters) {
  SoftAuthenticator a;
  Ceremony c;
  auto good = a.create(c.creation(), kOrigin);
  // Edits a fresh copy of the good answer, so faults do not add up from one call to the next. Only
  // parsing runs here, not verification.
  auto broken = [&](auto f) {
    auto j = good;
    f(j);
    return parseRegistrationResponse(j.dump());
  };
  // "AAAA" is valid base64url for three bytes, so the refusal does not come from decoding.
  EXPECT_FALSE(broken([](auto& j) { j["rawId"] = "AAAA"; })) << "id and rawId differ";
  EXPECT_FALSE(broken([](auto& j) { j["type"] = "password"; }));
  EXPECT_FALSE(broken([](auto& j) { j["response"].erase("attestationObject"); }));
  EXPECT_FALSE(broken([](auto& j) { j["response"]["clientDataJSON"] = "not base64!"; }));
  EXPECT_FALSE(parseRegistrationResponse("[]"));
  EXPECT_TRUE(broken([](auto& j) { j["somethingNew"] = 1; })) << "members added by newer browsers pass";
  // rawId that names another credential than the authenticator data.
  auto other = broken([](auto& j) {
    // Both members get the same 16-byte id, which passes the parser's comparison. The
    // authenticator data still holds a.id(), so the mismatch is left for verifyRegistration to
    // find.
    j["id"] = j["rawId"] = testing::b64u(Bytes(16, 9));
  });
  ASSERT_TRUE(other);
  // Uses the Ceremony that produced the good answer; a new one would fail on the challenge
  // instead.
  auto r = verifyRegistration(c.want(), *other);
  expectRefused(r ? Result<void>() : fail(r.error()), "differs from rawId", "rawId");
}

TEST(WebAuthnAssertion, EveryRuleRefusesItsFault) {
  SoftAuthenticator a;
  // Registered with the default flags, so the record is not backup eligible. That is what makes
  // FlagBE a change in the table below.
  auto cred = registerWith(a);
  ASSERT_TRUE(cred);
  auto with = [](auto f) {
    Tweak t;
    f(t);
    return t;
  };
  struct Case {
    std::string label;
    Tweak tweak;
    std::string why;
  } cases[] = {
      {"create instead of get", with([](Tweak& t) { t.type = "webauthn.create"; }), "client data type"},
      {"another challenge", with([](Tweak& t) { t.challenge = Bytes(32, 1); }), "challenge"},
      {"another origin", with([](Tweak& t) { t.origin = "https://den.example.net.evil.net"; }), "origin"},
      {"another rp id", with([](Tweak& t) { t.rpID = "other.example.net"; }), "rp id hash"},
      {"not verified", with([](Tweak& t) { t.flags = FlagUP; }), "not verified"},
      {"became backup eligible", with([](Tweak& t) { t.flags = FlagUP | FlagUV | FlagBE; }), "backup eligibility"},
      {"bad signature", with([](Tweak& t) { t.badSignature = true; }), "signature"},
  };
  for (const auto& c : cases) {
    // Each case starts from the credential as registered, whatever the verifier did to the
    // previous copy.
    auto copy = *cred;
    expectRefused(signInWith(a, copy, c.tweak), c.why, c.label);
  }
  // Another authenticator's answer for this credential.
  SoftAuthenticator b;
  auto copy = *cred;
  // b answers with its own random id, so the sign-in is refused for naming another credential.
  expectRefused(signInWith(b, copy), "another credential", "other authenticator");
}

TEST(WebAuthnAssertion, CounterThatDoesNotRiseIsACloneWarning) {
  SoftAuthenticator a;
  auto cred = registerWith(a);
  ASSERT_TRUE(cred);
  ASSERT_TRUE(signInWith(a, *cred));
  ASSERT_TRUE(signInWith(a, *cred));
  // Registration stored 0, and the two sign-ins reported 1 and 2.
  EXPECT_EQ(cred->signCount, 2u);
  EXPECT_FALSE(cred->cloneWarning);
  Tweak same;
  // Repeats the stored 2. A count that fails to rise still signs in, but sets cloneWarning.
  same.counter = 2;
  ASSERT_TRUE(signInWith(a, *cred, same));
  EXPECT_TRUE(cred->cloneWarning);
  EXPECT_EQ(cred->signCount, 2u) << "the stored count is not moved back";

  // An authenticator without a counter (always zero) is not a clone.
  SoftAuthenticator z;
  auto zc = registerWith(z);
  ASSERT_TRUE(zc);
  Tweak zero;
  // Must be forced, since get() would otherwise report 1 and then 2. Registration also reported 0,
  // so both sign-ins compare zero with zero.
  zero.counter = 0;
  ASSERT_TRUE(signInWith(z, *zc, zero));
  ASSERT_TRUE(signInWith(z, *zc, zero));
  EXPECT_FALSE(zc->cloneWarning);
}

TEST(WebAuthnParsing, AuthenticatorDataAndCOSEEdges) {
  SoftAuthenticator a;
  auto ad = a.authData(kRP, FlagUP | FlagUV, 7, true);
  auto parsed = parseAuthData(ad);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->credentialID, a.id());
  EXPECT_EQ(parsed->signCount, 7u);
  EXPECT_EQ(parsed->publicKey, a.cose());
  auto extra = ad;
  extra.push_back(0);
  EXPECT_FALSE(parseAuthData(extra)) << "trailing bytes";
  // The cuts fall inside the 32-byte rp id hash, inside the AAGUID (37 fixed bytes plus 10 of its
  // 16), and one byte before the end of the public key.
  for (std::size_t cut : {std::size_t{10}, std::size_t{37 + 10}, ad.size() - 1})
    EXPECT_FALSE(parseAuthData(std::span(ad).first(cut))) << cut;
  // Without attested data the 37 fixed bytes are a complete record.
  auto noAT = a.authData(kRP, FlagUP, 1, false);
  EXPECT_TRUE(parseAuthData(noAT));

  using testing::Cbor;
  // P-256 point not on the curve; an unsupported algorithm; a key twice.
  auto ec = [](std::int64_t alg, Bytes x) {
    return Cbor::map({{Cbor::integer(1), Cbor::integer(2)},
                      {Cbor::integer(3), Cbor::integer(alg)},
                      {Cbor::integer(-1), Cbor::integer(1)},
                      {Cbor::integer(-2), Cbor::bytes(x)},
                      {Cbor::integer(-3), Cbor::bytes(Bytes(32, 1))}});
  };
  EXPECT_FALSE(parseCOSEKey(ec(AlgES256, Bytes(32, 1))));
  EXPECT_FALSE(parseCOSEKey(ec(-35, Bytes(32, 1))));
  // Key 3 appears twice with equal values; the repeat is refused even though the entries agree.
  auto twice = Cbor::map({{Cbor::integer(1), Cbor::integer(1)},
                          {Cbor::integer(3), Cbor::integer(AlgEdDSA)},
                          {Cbor::integer(3), Cbor::integer(AlgEdDSA)},
                          {Cbor::integer(-1), Cbor::integer(6)},
                          {Cbor::integer(-2), Cbor::bytes(Bytes(32, 1))}});
  EXPECT_FALSE(parseCOSEKey(twice));
  EXPECT_TRUE(parseCOSEKey(a.cose()));

  // A few bytes that declare billions of entries, or nest without end, are refused before
  // anything is allocated for them.
  EXPECT_FALSE(parseCOSEKey(Bytes{0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}));
  EXPECT_FALSE(parseCOSEKey(Bytes{0x9B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  // 0x81 is an array of one item (4 << 5 | 1), so this is twenty arrays inside each other. The
  // closing 0x00 is the innermost integer, so the input is complete and not cut short.
  auto deep = Bytes(20, 0x81);
  deep.push_back(0x00);
  EXPECT_FALSE(parseCOSEKey(deep)) << "nested past 16";
  EXPECT_FALSE(parseCOSEKey(Bytes{0xBF, 0xFF})) << "indefinite length";
}

}  // namespace
}  // namespace hp::auth::webauthn
