// Passkeys: registering discoverable WebAuthn credentials for a signed-in person, signing in
// with one without a username, and listing, renaming and removing them.
#include <algorithm>

#include "auth/auth.h"
#include "auth/webauthn.h"
#include "core/random.h"
#include "core/text.h"
#include "store/store.h"
#include "vault/vault.h"

namespace hp::auth {

namespace {

// Names the blind index behind userHandle. Authenticators keep the handle they got at
// registration, so a different label here would make FinishPasskeyLogin refuse the passkeys
// already registered.
constexpr std::string_view HandleLabel = "passkeys.user_handle";
// The browser's timeout is taken from the same CeremonyFor that putCeremony uses for expiry, so
// the two stay in step.
constexpr std::int64_t CeremonyTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(CeremonyFor).count();

// Trims the name, then measures it in UTF-8 code points by skipping continuation bytes (10xxxxxx):
// forty three-byte characters are 120 bytes but count as 40. A name of spaces trims to nothing and
// fails.
Result<std::string> cleanPasskeyName(std::string_view name) {
  auto t = trim(name);
  auto chars = static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars < 1 || chars > MaxPasskeyName) return fail(ErrBadPasskeyName);
  return std::string(t);
}

// A stored LastUsed of 0 means the passkey has not signed anyone in yet; it is passed on as a
// default TimePoint.
PasskeyInfo toInfo(const store::Passkey& p) {
  return PasskeyInfo{p.ID, p.Name, fromUnixSeconds(p.CreatedAt), p.LastUsed ? fromUnixSeconds(p.LastUsed) : TimePoint{}};
}

webauthn::Expectation expectation(const Bytes& challenge, const RelyingParty& rp) {
  return webauthn::Expectation{challenge, rp.id, rp.origin};
}

}  // namespace

// Derives the handle from the account id on demand instead of storing it. It has to come out the
// same each time, because sign-in compares what the authenticator returns with a fresh derivation.
Bytes Service::userHandle(std::int64_t userID) const {
  auto idx = vault_.BlindIndex(HandleLabel, std::to_string(userID));
  return Bytes(idx.begin(), idx.end());
}

std::size_t Service::ceremonyCount() {
  std::lock_guard lk(ceremonyMu_);
  return ceremonies_.size();
}

Result<std::string> Service::putCeremony(ceremony c) {
  HP_TRY(auto token, randomToken(32));
  auto now = Now();
  std::lock_guard lk(ceremonyMu_);
  // Expired entries go first, so they do not count towards the limit checked next.
  std::erase_if(ceremonies_, [&](const auto& kv) { return !(now < kv.second.expires); });
  // Someone begins without ever finishing; all of them go rather than the table growing.
  if (ceremonies_.size() > MaxCeremonies) ceremonies_.clear();
  // The lifetime starts when the ceremony is stored, so callers leave this field unset.
  c.expires = now + CeremonyFor;
  ceremonies_.emplace(token, std::move(c));
  return token;
}

// Gives a ceremony out at most once: the entry leaves the table before its kind and expiry are
// checked, so a refused attempt uses it up too. Unknown, expired and wrong-kind tokens all get the
// same error.
Result<Service::ceremony> Service::takeCeremony(std::string_view token, std::string_view kind) {
  auto now = Now();
  std::lock_guard lk(ceremonyMu_);
  auto it = ceremonies_.find(token);
  if (it == ceremonies_.end()) return fail(ErrCeremonyExpired);
  auto c = std::move(it->second);
  ceremonies_.erase(it);
  if (c.kind != kind || !(now < c.expires)) return fail(ErrCeremonyExpired);
  return c;
}

// ---- registration ----

Result<CeremonyStart> Service::BeginPasskeyRegistration(const Context& ctx, const User& u, std::string_view name,
                                                        const RelyingParty& rp) {
  HP_TRY(auto clean, cleanPasskeyName(name));
  HP_TRY(auto stored, st_.PasskeysByUser(ctx, u.ID));
  if (stored.size() >= MaxPasskeys) return fail(ErrPasskeyLimit);
  // Lists the person's existing credentials so that an authenticator holding one of them can be
  // turned down. A row that does not decode is left out and does not stop the registration.
  std::vector<webauthn::Credential> exclude;
  for (const auto& p : stored)
    if (auto c = webauthn::decodeCredential(p.Data)) exclude.push_back(std::move(*c));
  HP_TRY(auto challenge, randomBytes(webauthn::ChallengeBytes));
  auto options = webauthn::creationOptions(rp.id, rp.name, {userHandle(u.ID), u.Username}, challenge, exclude,
                                           CeremonyTimeoutMs);
  // The challenge is moved into the ceremony here, so the options that contain it must be built
  // before this line. The cleaned name is kept as well, and the finish step takes it from there.
  HP_TRY(auto token, putCeremony(ceremony{"register", u.ID, std::move(clean), std::move(challenge), rp.id, rp.origin}));
  return CeremonyStart{std::move(token), std::move(options)};
}

Result<PasskeyInfo> Service::FinishPasskeyRegistration(const Context& ctx, const User& u, std::string_view token,
                                                       std::string_view credential, const RelyingParty& rp) {
  HP_TRY(auto c, takeCeremony(token, "register"));
  // Someone else's token gets the same answer as an unknown one, and the ceremony is gone by now
  // for its owner too.
  if (c.userID != u.ID) return fail(ErrCeremonyExpired);
  // Binds the answer to the relying party the ceremony began with; after this check rp can stand
  // in for the stored values in expectation().
  if (c.rpID != rp.id || c.origin != rp.origin) return fail(ErrPasskeyFailed);
  auto resp = webauthn::parseRegistrationResponse(credential);
  if (!resp) return fail(ErrPasskeyFailed);
  auto cred = webauthn::verifyRegistration(expectation(c.challenge, rp), *resp);
  if (!cred) return fail(ErrPasskeyFailed);
  // The limit again: two registrations may have begun side by side.
  HP_TRY(auto stored, st_.PasskeysByUser(ctx, u.ID));
  if (stored.size() >= MaxPasskeys) return fail(ErrPasskeyLimit);
  store::Passkey p;
  p.UserID = u.ID;
  p.CredentialID = cred->id;
  p.Data = webauthn::encodeCredential(*cred).dump();
  p.Name = c.name;
  p.CreatedAt = unixSeconds(Now());
  // Credential ids are unique over all accounts, so a duplicate may belong to another person.
  // AddPasskey also fills in p.ID, which toInfo reads below.
  if (auto r = st_.AddPasskey(ctx, p); !r)
    return is(r.error(), store::ErrDuplicate) ? fail(ErrPasskeyExists) : fail(r.error());
  audit(ctx, u.ID, "passkey.added", "");
  return toInfo(p);
}

// ---- sign-in ----

Result<CeremonyStart> Service::BeginPasskeyLogin(const RelyingParty& rp) {
  // No account is known yet, so the ceremony is stored with user 0 and no name; the credential in
  // the answer decides who signs in.
  HP_TRY(auto challenge, randomBytes(webauthn::ChallengeBytes));
  auto options = webauthn::requestOptions(rp.id, challenge, CeremonyTimeoutMs);
  HP_TRY(auto token, putCeremony(ceremony{"login", 0, "", std::move(challenge), rp.id, rp.origin}));
  return CeremonyStart{std::move(token), std::move(options)};
}

Result<User> Service::FinishPasskeyLogin(const Context& ctx, const RelyingParty& rp, std::string_view token,
                                         std::string_view credential) {
  HP_TRY(auto c, takeCeremony(token, "login"));
  if (c.rpID != rp.id || c.origin != rp.origin) return fail(ErrPasskeyFailed);
  auto resp = webauthn::parseAssertionResponse(credential);
  // Without a user handle there is nothing to compare with the owner's, so such an answer is
  // refused before the database is asked.
  if (!resp || resp->userHandle.empty()) return fail(ErrPasskeyFailed);
  auto stored = st_.PasskeyByCredential(ctx, resp->rawID);
  // An unknown credential gets the same error as a bad signature, while real database errors are
  // passed on as they are.
  if (!stored) return is(stored.error(), store::ErrNoRow) ? fail(ErrPasskeyFailed) : fail(stored.error());
  // The handle the authenticator keeps must be the owner's: a credential moved between
  // accounts in the database does not sign anyone in.
  auto handle = userHandle(stored->UserID);
  if (resp->userHandle != handle) return fail(ErrPasskeyFailed);
  auto u = UserByID(ctx, stored->UserID);
  if (!u) return is(u.error(), ErrUnknownItem) ? fail(ErrPasskeyFailed) : fail(u.error());
  auto cred = webauthn::decodeCredential(stored->Data);
  if (!cred) return fail(ErrPasskeyFailed);
  if (!webauthn::verifyAssertion(expectation(c.challenge, rp), *resp, *cred)) return fail(ErrPasskeyFailed);
  // Has to be read after verifyAssertion. A suspected copy is recorded for the owner and refused
  // before MarkPasskeyUsed, so the stored credential and its last use stay unchanged.
  if (cred->cloneWarning) {
    audit(ctx, u->ID, "passkey.clone_warning", "");
    return fail(ErrPasskeyFailed);
  }
  (void)st_.MarkPasskeyUsed(ctx, stored->ID, unixSeconds(Now()), webauthn::encodeCredential(*cred).dump());
  audit(ctx, u->ID, "login.ok", "passkey");
  return *u;
}

// ---- the person's own list ----

Result<std::vector<PasskeyInfo>> Service::ListPasskeys(const Context& ctx, std::int64_t userID) {
  HP_TRY(auto rows, st_.PasskeysByUser(ctx, userID));
  std::vector<PasskeyInfo> out;
  out.reserve(rows.size());
  for (const auto& p : rows) out.push_back(toInfo(p));
  return out;
}

Result<void> Service::RenamePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID,
                                    std::string_view name) {
  HP_TRY(auto clean, cleanPasskeyName(name));
  // The store is given the owner's id along with the passkey's, so another person's passkey looks
  // like a missing one.
  if (auto r = st_.RenamePasskey(ctx, userID, passkeyID, clean); !r)
    return is(r.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(r.error());
  return ok();
}

Result<void> Service::DeletePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID) {
  if (auto r = st_.DeletePasskey(ctx, userID, passkeyID); !r)
    return is(r.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(r.error());
  // Reached after a successful delete, so a refused attempt leaves no audit row.
  audit(ctx, userID, "passkey.removed", "");
  return ok();
}

}  // namespace hp::auth
