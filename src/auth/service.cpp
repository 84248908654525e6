/*
 * Runs accounts, invites, sign-in and sessions on top of the store, which holds the rows, and the
 * vault, which hashes passwords and seals names. Tokens go out as text and are kept as digests, so
 * a later request digests its token to find the row. Password hashing passes through a limited set
 * of slots with a bounded queue. userMu_ covers account creation and deletion, where a count and
 * the write that depends on it must not be split. SessionUser answers repeat requests from memory
 * while the store's accounts version is unchanged and neither expiry nor a touch is due.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "auth/auth.h"
#include "core/random.h"
#include "core/text.h"
#include "store/store.h"
#include "vault/vault.h"

namespace hp::auth {

namespace {

constexpr std::string_view UsernameLabel = "users.username";
// Only ever used to spend the time of one real check; nothing can match it on purpose.
constexpr std::string_view DummyPassword = "hearthplay: no such account";

// Code points of UTF-8 text (bytes that do not continue a sequence).
std::size_t codePoints(std::string_view s) {
  // A continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80. The letter é is
  // C3 A9: C3 is counted, A9 is not, giving 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Cuts to the first `n` code points without splitting one.
std::string cutLabel(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where code point n + 1 starts. With n = 2, "aéb" gives "aé", 3 bytes; text
      // with n or fewer code points reaches the end of the loop and is returned whole.
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

bool validRole(std::string_view role) { return role == RoleAdmin || role == RoleMember || role == RoleRestricted; }

// Rows store this digest instead of the token, and a token sent back is digested again to find its
// row. It has no salt, since equal tokens must give equal digests for that lookup.
Bytes tokenDigest(std::string_view token) {
  // Fetched once: every signed-in request digests its token, and an implicit fetch per
  // digest goes through the provider store's lock.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Bytes out(SHA256_DIGEST_LENGTH);
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &len, fetched ? fetched : EVP_sha256(), nullptr);
  out.resize(len);
  return out;
}

Result<Token> newToken() {
  HP_TRY(auto text, randomToken(32));
  Token t{std::move(text), {}};
  t.digest = tokenDigest(t.text);
  return t;
}

Result<void> ValidateUsername(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length is tested first, so front() is not reached for an empty name. Lengths are bytes,
  // which equal characters here because bytes outside ASCII are refused.
  if (name.size() < 2 || name.size() > 32 || !alnum(name.front())) return fail(ErrBadUsername);
  for (char c : name.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return fail(ErrBadUsername);
  return ok();
}

bool validPIN(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 6) return false;
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- construction and the shared routines ----

Service::Service(store::Store& st, const vault::Vault& vault, NowFunc now)
    : Now(now ? std::move(now) : systemClock()), st_(st), vault_(vault) {}

// A factory, because making the dummy hash can fail and a constructor could not return that. The
// hash is made with this vault's own settings, so checking against it costs about what a real
// check does.
Result<std::unique_ptr<Service>> Service::New(store::Store& st, const vault::Vault& vault, NowFunc now) {
  auto s = std::make_unique<Service>(st, vault, std::move(now));
  auto h = s->vault_.HashPassword(DummyPassword);
  if (!h) return wrap(h.error(), "auth: dummy hash");
  s->dummyHash_ = std::move(*h);
  return s;
}

// Takes one hashing slot, waiting if none is free. Success obliges the caller to call release
// once; on failure no slot is held. With a free slot the context is not looked at, so a request
// that has ended can still get one.
Result<void> Service::acquire(const Context& ctx) {
  {
    std::lock_guard lk(slotMu_);
    if (slotsFree_ > 0) {
      --slotsFree_;
      return ok();
    }
    // At most HashWaiters calls wait at a time; the count goes up under the same lock as the
    // check, so two calls cannot both take the last place.
    if (waiting_ >= HashWaiters) return fail(ErrBusy);
    ++waiting_;
  }
  // Declared before hook and lk so that it is destroyed after them. Its destructor locks slotMu_,
  // which would deadlock while lk still held it.
  struct Leave {
    Service* s;
    ~Leave() {
      std::lock_guard lk(s->slotMu_);
      --s->waiting_;
    }
  } leave{this};
  // Wake the wait when the request ends. The hook takes the lock, so the wake cannot slip
  // in between the check and the wait; it is removed only after the lock is let go.
  CancelHook hook(ctx, [this] {
    std::lock_guard g(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock lk(slotMu_);
  slotCv_.wait(lk, [&] { return slotsFree_ > 0 || ctx.done(); });
  // Checked before the slot is taken: if the request ended just as a slot came free, the slot
  // stays for another waiter.
  if (ctx.done()) return fail(ctx.err());
  --slotsFree_;
  return ok();
}

void Service::release() {
  {
    std::lock_guard lk(slotMu_);
    ++slotsFree_;
  }
  // All waiters are woken, because a single wake could land on one whose request has ended and
  // which leaves without taking the slot.
  slotCv_.notify_all();
}

Result<std::string> Service::hash(const Context& ctx, std::string_view password) {
  HP_CHECK(acquire(ctx));
  auto h = vault_.HashPassword(password);
  // Released before the result is looked at, so a failed hash gives its slot back too.
  release();
  return h;
}

Result<bool> Service::verify(const Context& ctx, std::string_view password, std::string_view hashText) {
  HP_CHECK(acquire(ctx));
  auto r = vault_.VerifyPassword(password, hashText);
  release();
  return r;
}

void Service::audit(const Context& ctx, std::int64_t actor, std::string_view event, std::string_view detail) {
  (void)st_.Audit(ctx, unixSeconds(Now()), actor, event, detail);
}

// Names are stored sealed, so accounts are found by this index and not by comparing names. It has
// to come out the same at creation and at sign-in.
Bytes Service::usernameIndex(std::string_view username) const {
  auto idx = vault_.BlindIndex(UsernameLabel, username);
  return Bytes(idx.begin(), idx.end());
}

Result<User> Service::toUser(const store::User& u) const {
  auto name = vault_.Open(UsernameLabel, u.UsernameEnc);
  if (!name) return fail(name.error().wrap(fmt::format("auth: decrypt username for user {}", u.ID)));
  return User{u.ID, std::string(name->begin(), name->end()), u.Role, u.Color};
}

Session Service::toSession(const store::Session& s) const {
  return Session{s.ID, s.UserID, s.Device, fromUnixSeconds(s.CreatedAt), fromUnixSeconds(s.LastSeen),
                 fromUnixSeconds(s.ExpiresAt)};
}

namespace {
Result<void> checkNewPassword(std::string_view password) {
  if (password.size() > MaxPasswordBytes) return fail(ErrPasswordTooLong);
  if (codePoints(password) < 8) return fail(ErrPasswordTooShort);
  return ok();
}
}  // namespace

Result<store::User> Service::newUserRecord(const Context& ctx, std::string_view username, std::string_view password,
                                           std::string_view role, std::int64_t colourIndex) {
  username = trim(username);
  HP_CHECK(ValidateUsername(username));
  HP_CHECK(checkNewPassword(password));
  // Hashing is the costly step and needs a slot, so it comes after the name and password have
  // passed their checks.
  HP_TRY(auto h, hash(ctx, password));
  store::User u;
  HP_TRY(u.UsernameEnc, vault_.Seal(UsernameLabel, username));
  u.UsernameIdx = usernameIndex(username);
  u.PasswordHash = std::move(h);
  u.Role = std::string(role);
  // Colours repeat after six accounts: index 7 gives 7 % 6 = 1, the second colour.
  u.Color = std::string(Palette[static_cast<std::size_t>(colourIndex % 6)]);
  u.CreatedAt = unixSeconds(Now());
  return u;
}

// ---- accounts ----

Result<std::int64_t> Service::CountUsers(const Context& ctx) { return st_.CountUsers(ctx); }

Result<User> Service::CreateFirstAdmin(const Context& ctx, std::string_view username, std::string_view password) {
  std::lock_guard lk(userMu_);
  HP_TRY(auto n, st_.CountUsers(ctx));
  if (n > 0) return fail(ErrSetupDone);
  HP_TRY(auto rec, newUserRecord(ctx, username, password, RoleAdmin, 0));
  HP_TRY(bool created, st_.CreateFirstUser(ctx, rec));
  if (!created) return fail(ErrSetupDone);
  audit(ctx, rec.ID, "setup.admin_created", "");
  return toUser(rec);
}

Result<std::pair<std::string, TimePoint>> Service::CreateInvite(const Context& ctx, std::int64_t adminID,
                                                               std::string_view role) {
  if (!validRole(role)) return failf("auth: unknown role \"{}\"", role);
  HP_TRY(auto tok, newToken());
  auto now = Now();
  store::Invite inv;
  inv.TokenHash = tok.digest;
  inv.Role = std::string(role);
  inv.CreatedBy = adminID;
  inv.CreatedAt = unixSeconds(now);
  inv.ExpiresAt = unixSeconds(now + InviteFor);
  HP_CHECK(st_.CreateInvite(ctx, inv));
  audit(ctx, adminID, "invite.created", fmt::format("role={}", role));
  return std::pair{tok.text, fromUnixSeconds(inv.ExpiresAt)};
}

Result<std::string> Service::InviteRole(const Context& ctx, std::string_view token) {
  if (token.empty() || token.size() > MaxTokenBytes) return fail(ErrBadInvite);
  auto inv = st_.InviteByTokenHash(ctx, tokenDigest(token));
  if (!inv) return is(inv.error(), store::ErrNoRow) ? fail(ErrBadInvite) : fail(inv.error());
  if (inv->UsedAt || unixSeconds(Now()) >= inv->ExpiresAt) return fail(ErrBadInvite);
  return inv->Role;
}

Result<User> Service::AcceptInvite(const Context& ctx, std::string_view token, std::string_view username,
                                   std::string_view password) {
  if (token.empty() || token.size() > MaxTokenBytes) return fail(ErrBadInvite);
  std::lock_guard lk(userMu_);
  auto inv = st_.InviteByTokenHash(ctx, tokenDigest(token));
  if (!inv) return is(inv.error(), store::ErrNoRow) ? fail(ErrBadInvite) : fail(inv.error());
  HP_TRY(auto n, st_.CountUsers(ctx));
  HP_TRY(auto rec, newUserRecord(ctx, username, password, inv->Role, n));
  // Used and expired invites are not sorted out before this point. RedeemInvite gets the current
  // time and answers ErrNoRow for them, and ErrDuplicate for a taken name, after the password has
  // been hashed.
  auto redeemed = st_.RedeemInvite(ctx, inv->ID, unixSeconds(Now()), rec);
  if (!redeemed) {
    if (is(redeemed.error(), store::ErrNoRow)) return fail(ErrBadInvite);
    if (is(redeemed.error(), store::ErrDuplicate)) return fail(ErrUsernameTaken);
    return fail(redeemed.error());
  }
  audit(ctx, rec.ID, "invite.accepted", fmt::format("role={}", inv->Role));
  return toUser(rec);
}

Result<std::vector<User>> Service::Profiles(const Context& ctx) {
  HP_TRY(auto rows, st_.ListUsers(ctx));
  std::vector<User> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    HP_TRY(auto u, toUser(r));
    out.push_back(std::move(u));
  }
  return out;
}

Result<User> Service::UserByID(const Context& ctx, std::int64_t id) {
  auto u = st_.UserByID(ctx, id);
  if (!u) return is(u.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(u.error());
  return toUser(*u);
}

Result<void> Service::DeleteUser(const Context& ctx, std::int64_t actingAdmin, std::int64_t target) {
  // Keeps the admin count and the deletion together. With two admins removing each other at once,
  // both could otherwise count 2 and leave none.
  std::lock_guard lk(userMu_);
  auto u = st_.UserByID(ctx, target);
  if (!u) return is(u.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(u.error());
  if (u->Role == RoleAdmin) {
    HP_TRY(auto admins, st_.CountAdmins(ctx));
    if (admins <= 1) return fail(ErrLastAdmin);
  }
  if (auto r = st_.DeleteUser(ctx, target); !r)
    return is(r.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(r.error());
  audit(ctx, actingAdmin, "user.deleted", fmt::format("user={}", target));
  return ok();
}

Result<void> Service::ChangePassword(const Context& ctx, std::int64_t userID, std::int64_t currentSession,
                                     std::string_view current, std::string_view next) {
  auto u = st_.UserByID(ctx, userID);
  if (!u) return is(u.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(u.error());
  // No stored password can be longer, so there is nothing to spend a hash on.
  if (current.size() > MaxPasswordBytes) return fail(ErrWrongPassword);
  HP_TRY(bool match, verify(ctx, current, u->PasswordHash));
  if (!match) return fail(ErrWrongPassword);
  HP_CHECK(checkNewPassword(next));
  HP_TRY(auto h, hash(ctx, next));
  // The new hash goes in before the other sessions are dropped; if storing it fails, they stay
  // signed in.
  HP_CHECK(st_.SetPasswordHash(ctx, userID, h));
  (void)st_.DeleteOtherSessions(ctx, userID, currentSession);
  audit(ctx, userID, "password.changed", "");
  return ok();
}

// ---- sign-in ----

Result<User> Service::Login(const Context& ctx, std::string_view username, std::string_view password,
                            std::string_view addr) {
  if (password.size() > MaxPasswordBytes) return fail(ErrWrongPassword);
  auto u = st_.UserByIndex(ctx, usernameIndex(username));
  if (!u) {
    if (!is(u.error(), store::ErrNoRow)) return fail(u.error());
    // An unknown name spends one check too, so the time taken does not show that it is unknown.
    // The match result is ignored; an error such as ErrBusy is passed on.
    HP_CHECK(verify(ctx, password, dummyHash_));
    return fail(ErrWrongPassword);
  }
  // The lock is tested before the real hash, so the right password is refused as well, and a
  // refused try is not counted as a failure.
  if (locks_.locked(LockPassword, u->ID, addr, Now())) {
    HP_CHECK(verify(ctx, password, dummyHash_));
    return fail(ErrTooManyAttempts);
  }
  HP_TRY(bool match, verify(ctx, password, u->PasswordHash));
  if (!match) {
    int n = locks_.failed(LockPassword, u->ID, addr, Now());
    audit(ctx, u->ID, "login.failed", fmt::format("failures={}", n));
    return fail(ErrWrongPassword);
  }
  locks_.succeeded(LockPassword, u->ID, addr);
  // Sign-in is a moment when the plain password is at hand, so outdated hashes are renewed here.
  // If that fails, the old hash stays and the sign-in still succeeds.
  if (vault_.NeedsRehash(u->PasswordHash)) {
    if (auto h = hash(ctx, password)) (void)st_.SetPasswordHash(ctx, u->ID, *h);
  }
  audit(ctx, u->ID, "login.ok", "");
  return toUser(*u);
}

// ---- sessions ----

Result<std::string> Service::CreateSession(const Context& ctx, std::int64_t userID, std::string_view device,
                                           bool remember) {
  HP_TRY(auto tok, newToken());
  auto now = unixSeconds(Now());
  store::Session s;
  s.TokenHash = tok.digest;
  s.UserID = userID;
  s.Device = cutLabel(device, MaxDeviceLabel);
  s.Remember = remember;
  s.CreatedAt = now;
  s.LastSeen = now;
  s.ExpiresAt = now + std::chrono::duration_cast<std::chrono::seconds>(remember ? RememberFor : SessionFor).count();
  HP_CHECK(st_.CreateSession(ctx, s));
  return tok.text;
}

std::optional<SignedIn> Service::knownSessionFor(const Bytes& digest, std::uint64_t accountsVersion,
                                                std::int64_t now) {
  std::lock_guard lk(knownMu_);
  auto it = known_.find(digest);
  if (it == known_.end()) return std::nullopt;
  const auto& k = it->second;
  // Anything written to the sessions or users since (a revocation, a sign-out, a deleted
  // account, a touch) makes it stale; expiry and the due touch are for the full path.
  if (k.accountsVersion != accountsVersion || now >= k.expiresAt || now - k.lastSeen >= TouchAfterSeconds) {
    known_.erase(it);
    return std::nullopt;
  }
  return k.who;
}

void Service::keepSession(Bytes digest, knownSession s) {
  std::lock_guard lk(knownMu_);
  if (known_.size() >= MaxKnownSessions) {
    // When the map is full, entries kept under other versions go first. If that frees nothing the
    // map is emptied, which costs each session one fresh read.
    std::erase_if(known_, [&](const auto& kv) { return kv.second.accountsVersion != s.accountsVersion; });
    if (known_.size() >= MaxKnownSessions) known_.clear();
  }
  known_.insert_or_assign(std::move(digest), std::move(s));
}

Result<SignedIn> Service::SessionUser(const Context& ctx, std::string_view token) {
  if (token.empty() || token.size() > MaxTokenBytes) return fail(ErrNotSignedIn);
  auto digest = tokenDigest(token);
  // Read before the rows, so that a write landing in between makes what is kept stale.
  const auto version = st_.AccountsVersion();
  auto now = unixSeconds(Now());
  if (auto who = knownSessionFor(digest, version, now)) return std::move(*who);
  auto s = st_.SessionByTokenHash(ctx, digest);
  if (!s) return is(s.error(), store::ErrNoRow) ? fail(ErrNotSignedIn) : fail(s.error());
  // The end itself counts as expired. A failed deletion is ignored, because the request is refused
  // either way.
  if (now >= s->ExpiresAt) {
    (void)st_.DeleteSession(ctx, s->UserID, s->ID);
    return fail(ErrNotSignedIn);
  }
  // Remembered sessions get a new end with each touch, others keep theirs: one without remember
  // that is used at 11 h still ends at 12 h.
  if (now - s->LastSeen >= TouchAfterSeconds) {
    auto expires = s->Remember ? now + std::chrono::duration_cast<std::chrono::seconds>(RememberFor).count()
                               : s->ExpiresAt;
    // The local row follows only a successful write. If the touch fails, the request goes on with
    // the old values and a later one tries again.
    if (st_.TouchSession(ctx, s->ID, now, expires)) {
      s->LastSeen = now;
      s->ExpiresAt = expires;
    }
  }
  auto u = st_.UserByID(ctx, s->UserID);
  if (!u) return is(u.error(), store::ErrNoRow) ? fail(ErrNotSignedIn) : fail(u.error());
  HP_TRY(auto user, toUser(*u));
  SignedIn who{std::move(user), toSession(*s)};
  // A touch above moved the version itself, so the next request reads once more and keeps
  // that; once a minute per session.
  keepSession(std::move(digest), knownSession{version, who, s->LastSeen, s->ExpiresAt});
  return who;
}

// Returns the ended session's ID, or 0 when the token belongs to none, so signing out twice is no
// error.
Result<std::int64_t> Service::Logout(const Context& ctx, std::string_view token) {
  if (token.empty() || token.size() > MaxTokenBytes) return std::int64_t{0};
  auto s = st_.SessionByTokenHash(ctx, tokenDigest(token));
  if (!s) return is(s.error(), store::ErrNoRow) ? Result<std::int64_t>(0) : fail(s.error());
  if (auto r = st_.DeleteSession(ctx, s->UserID, s->ID); !r && !is(r.error(), store::ErrNoRow)) return fail(r.error());
  return s->ID;
}

Result<std::vector<Session>> Service::ListSessions(const Context& ctx, std::int64_t userID) {
  HP_TRY(auto rows, st_.ListSessions(ctx, userID));
  auto now = unixSeconds(Now());
  std::vector<Session> out;
  for (const auto& r : rows)
    if (now < r.ExpiresAt) out.push_back(toSession(r));
  return out;
}

// The user ID goes into the deletion, so a session of another account gives ErrUnknownItem just
// like a missing one.
Result<void> Service::RevokeSession(const Context& ctx, std::int64_t userID, std::int64_t sessionID) {
  if (auto r = st_.DeleteSession(ctx, userID, sessionID); !r)
    return is(r.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(r.error());
  audit(ctx, userID, "session.revoked", fmt::format("session={}", sessionID));
  return ok();
}

Result<std::int64_t> Service::RevokeOtherSessions(const Context& ctx, std::int64_t userID, std::int64_t keep) {
  HP_TRY(auto n, st_.DeleteOtherSessions(ctx, userID, keep));
  if (n > 0) audit(ctx, userID, "session.revoked_others", fmt::format("count={}", n));
  return n;
}

Result<std::int64_t> Service::PruneSessions(const Context& ctx) {
  return st_.DeleteExpiredSessions(ctx, unixSeconds(Now()));
}

}  // namespace hp::auth
