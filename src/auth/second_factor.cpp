// Time-based one-time codes as a second step after the password: setting a secret up,
// confirming it, sign-in tickets, single-use recovery codes and turning it off again.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "auth/auth.h"
#include "core/random.h"
#include "core/text.h"
#include "store/store.h"
#include "vault/vault.h"

namespace hp::auth {

namespace {

// BeginTOTP seals under this label and the other methods open with it, so changing it would put
// the stored secrets out of reach.
constexpr std::string_view SecretLabel = "user_totp.secret";
constexpr std::string_view RecoveryLabel = "user_totp.recovery";
constexpr std::size_t RecoveryChars = 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale; bytes of multi-byte characters fail the test and are
// escaped one by one.
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string percent(unsigned char c) { return fmt::format("%{:02X}", c); }

// A URL path segment: the label of the URI.
std::string pathEscape(std::string_view s) {
  // The colon stays as it is because it separates issuer and account in the label. "Den PC:ada"
  // becomes "Den%20PC:ada".
  std::string out;
  for (char c : s) {
    if (isAlnum(c) || std::string_view("-._~$&+:=@").find(c) != std::string_view::npos)
      out += c;
    else
      out += percent(static_cast<unsigned char>(c));
  }
  return out;
}

// Stricter than pathEscape: characters such as & and = would end or split a parameter, and a
// literal plus must become %2B because a space is written as a plus here.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isAlnum(c) || std::string_view("-._~").find(c) != std::string_view::npos)
      out += c;
    else if (c == ' ')
      out += '+';
    else
      out += percent(static_cast<unsigned char>(c));
  }
  return out;
}

// The shown form of a recovery code: "abcde-fghij".
std::string shownRecovery(std::string_view code) {
  // Needs at least five characters, since substr throws beyond the end; the codes passed in have
  // RecoveryChars, ten.
  return std::string(code.substr(0, 5)) + "-" + std::string(code.substr(5));
}

Result<std::vector<std::string>> decodeRecovery(const std::string& text) {
  // Parsing with exceptions switched off gives a discarded value for broken text, so damaged data
  // comes back as an error and does not throw.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return fail("auth: stored recovery codes are not a JSON list");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail("auth: stored recovery codes are not a JSON list");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string encodeRecovery(const std::vector<std::string>& hashes) { return nlohmann::json(hashes).dump(); }

}  // namespace

// Computes the one-time code of one time step, as in HOTP with HMAC-SHA1. The result keeps leading
// zeros: with six digits a remainder of 42 gives "000042". The power of ten must fit 32 bits, so
// digits may be at most 9.
std::string totpAt(std::span<const std::uint8_t> secret, std::uint64_t counter, int digits) {
  std::array<std::uint8_t, 8> msg{};
  // Writes the counter as eight big-endian bytes, starting from the last: 258 ends in 01 02.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(), mac.data(), &len);
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes end at index 18 at the latest, inside SHA-1's 20.
  const unsigned off = mac[len - 1] & 0x0f;
  // Clearing the top bit keeps the number within 31 bits, so its sign cannot be read differently
  // elsewhere.
  const std::uint32_t bin = (std::uint32_t(mac[off] & 0x7f) << 24) | (std::uint32_t(mac[off + 1]) << 16) |
                            (std::uint32_t(mac[off + 2]) << 8) | std::uint32_t(mac[off + 3]);
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  return fmt::format("{:0{}d}", bin % mod, digits);
}

// Returns the step whose code was typed, not just yes or no, so that callers can refuse the same
// step again. One step either side of the current one is accepted, which allows for clock drift
// and slow typing.
std::optional<std::int64_t> matchTOTP(std::span<const std::uint8_t> secret, std::string_view typed,
                                      std::int64_t nowUnix) {
  std::string code;
  for (char c : trim(typed))
    if (c != ' ') code += c;
  // The length must be checked before the comparison below, which reads code.size() bytes from
  // both strings.
  if (code.size() != static_cast<std::size_t>(TOTPDigits) || !std::all_of(code.begin(), code.end(), isDigit))
    return std::nullopt;
  const std::int64_t step = nowUnix / TOTPStepSeconds;
  std::optional<std::int64_t> matched;
  // Every step is compared, so the time taken does not say which one matched.
  for (std::int64_t s = step - 1; s <= step + 1; ++s) {
    // Near time zero the previous step would be negative and wrap to a huge counter.
    if (s < 0) continue;
    auto want = totpAt(secret, static_cast<std::uint64_t>(s), TOTPDigits);
    if (CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0) matched = s;
  }
  return matched;
}

// Builds the otpauth URI that authenticator apps read. The secret goes in as base32 without
// padding, so no equals signs need escaping.
std::string TOTPURI(std::string_view issuer, std::string_view account, std::span<const std::uint8_t> secret) {
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits={}&issuer={}&period={}&secret={}",
                     pathEscape(std::string(issuer) + ":" + std::string(account)), TOTPDigits, queryEscape(issuer),
                     TOTPStepSeconds, queryEscape(base32Encode(secret, Padding::Without)));
}

// Brings a typed recovery code to the form that was hashed: "ABCDE-FGHIJ" and "abcde fghij" both
// become "abcdefghij".
std::string normaliseRecovery(std::string_view typed) {
  std::string out;
  for (char c : typed)
    if (c != '-' && c != ' ') out += lower(c);
  return out;
}

// The same code must give the same hash each time, because checkCode finds a recovery code by
// hashing what was typed and comparing it with the stored list.
std::string Service::recoveryHash(std::string_view normalised) const {
  auto idx = vault_.BlindIndex(RecoveryLabel, normalised);
  return hexEncode(idx);
}

// ---- the failure counter ----

bool Service::secLocked(std::int64_t userID) {
  auto now = Now();
  std::lock_guard lk(secMu_);
  auto it = secFails_.find(userID);
  return it != secFails_.end() && now < it->second.until;
}

// Counts a wrong code or password against the account and locks it with the same steps as
// Lockouts: 30 s at the fifth failure, 60 s at the sixth, and 15 minutes from the tenth, where 960
// s is capped to 900. The count runs on until secOK erases it.
void Service::secFail(std::int64_t userID) {
  auto now = Now();
  {
    // The inner scope releases the mutex before the audit row is written, so other requests do not
    // wait for the database.
    std::lock_guard lk(secMu_);
    auto& f = secFails_[userID];
    ++f.n;
    if (f.n >= Lockouts::AddressThreshold) {
      // The shift stops at 10, so a long run of failures cannot overflow before the cap is
      // applied.
      auto lock = std::chrono::duration_cast<std::chrono::seconds>(Lockouts::FirstLock) *
                  (std::int64_t{1} << std::min(f.n - Lockouts::AddressThreshold, 10));
      f.until = now + std::min<std::chrono::seconds>(lock, Lockouts::MaxLock);
    }
  }
  // Written whether or not the request that failed is still waiting.
  audit(Context::background(), userID, "second_factor.failed", "");
}

void Service::secOK(std::int64_t userID) {
  std::lock_guard lk(secMu_);
  secFails_.erase(userID);
}

// ---- setting up ----

Result<TOTPInfo> Service::TOTPState(const Context& ctx, std::int64_t userID) {
  // A secret has three states: no row, a row with EnabledAt 0 (set up but not confirmed) and an
  // enabled one. The first two are both reported as off.
  auto t = st_.TOTPByUser(ctx, userID);
  if (!t) return is(t.error(), store::ErrNoRow) ? Result<TOTPInfo>(TOTPInfo{}) : fail(t.error());
  if (t->EnabledAt == 0) return TOTPInfo{};
  HP_TRY(auto hashes, decodeRecovery(t->Recovery));
  return TOTPInfo{true, static_cast<int>(hashes.size())};
}

Result<TOTPSetup> Service::BeginTOTP(const Context& ctx, const User& u, std::string_view issuer) {
  HP_TRY(auto secret, randomBytes(TOTPSecretBytes));
  HP_TRY(auto sealed, vault_.Seal(SecretLabel, secret));
  // The sealed secret is saved as pending and has no effect on sign-in until EnableTOTP confirms
  // it. A duplicate from the store means the feature is already on.
  if (auto r = st_.SaveTOTPPending(ctx, u.ID, sealed); !r)
    return is(r.error(), store::ErrDuplicate) ? fail(ErrTwoFactorOn) : fail(r.error());
  return TOTPSetup{base32Encode(secret, Padding::Without), TOTPURI(issuer, u.Username, secret)};
}

Result<std::string> Service::PendingTOTPURI(const Context& ctx, const User& u, std::string_view issuer) {
  auto t = st_.TOTPByUser(ctx, u.ID);
  if (!t) return is(t.error(), store::ErrNoRow) ? fail(ErrTwoFactorRestart) : fail(t.error());
  // Once confirmed, the secret is no longer shown; the person has to start again.
  if (t->EnabledAt != 0) return fail(ErrTwoFactorRestart);
  HP_TRY(auto secret, vault_.Open(SecretLabel, t->SecretEnc));
  return TOTPURI(issuer, u.Username, secret);
}

Result<std::vector<std::string>> Service::EnableTOTP(const Context& ctx, std::int64_t userID, std::string_view code) {
  if (secLocked(userID)) return fail(ErrTooManyAttempts);
  auto t = st_.TOTPByUser(ctx, userID);
  if (!t) return is(t.error(), store::ErrNoRow) ? fail(ErrTwoFactorRestart) : fail(t.error());
  if (t->EnabledAt != 0) return fail(ErrTwoFactorOn);
  HP_TRY(auto secret, vault_.Open(SecretLabel, t->SecretEnc));
  // The code is checked directly and not through checkSecondFactor, which refuses a secret that is
  // not enabled yet.
  auto step = matchTOTP(secret, code, unixSeconds(Now()));
  if (!step) {
    secFail(userID);
    return fail(ErrBadCode);
  }
  std::vector<std::string> shown, hashes;
  for (int i = 0; i < RecoveryCodeCount; ++i) {
    // Twenty random bytes make 32 base32 characters, of which the first ten are kept: 50 random
    // bits per code.
    HP_TRY(auto raw, randomBytes(20));
    auto code10 = lower(base32Encode(raw, Padding::Without)).substr(0, RecoveryChars);
    // Hashed without the dash and in lower case, the form normaliseRecovery produces. The store
    // gets the hashes; the readable codes leave through the return value.
    hashes.push_back(recoveryHash(code10));
    shown.push_back(shownRecovery(code10));
  }
  // No row here means that nothing was pending any more, for instance because a parallel request
  // enabled it first.
  if (auto r = st_.EnableTOTP(ctx, userID, unixSeconds(Now()), encodeRecovery(hashes)); !r)
    return is(r.error(), store::ErrNoRow) ? fail(ErrTwoFactorOn) : fail(r.error());
  secOK(userID);
  {
    // The code that turned the feature on cannot then sign in.
    std::lock_guard lk(secMu_);
    auto& last = lastStep_[userID];
    // Taking the larger value keeps the mark from moving back to an older step, which would let
    // used codes pass again.
    last = std::max(last, *step);
  }
  audit(ctx, userID, "second_factor.enabled", "");
  return shown;
}

// Accepts either the password or a current code; a password, if given, decides alone and the code
// is ignored. With both empty the attempt counts as a failure and reports a bad code.
Result<void> Service::DisableTOTP(const Context& ctx, std::int64_t userID, std::string_view password,
                                  std::string_view code) {
  if (secLocked(userID)) return fail(ErrTooManyAttempts);
  auto u = st_.UserByID(ctx, userID);
  if (!u) return is(u.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(u.error());
  bool counted = false;
  if (!password.empty()) {
    // An overlong password is not hashed at all; it leaves counted false and so is treated as a
    // wrong one.
    if (password.size() <= MaxPasswordBytes) {
      HP_TRY(counted, verify(ctx, password, u->PasswordHash));
    }
  } else if (!code.empty()) {
    HP_TRY(counted, checkSecondFactor(ctx, userID, code));
  }
  if (!counted) {
    secFail(userID);
    return fail(password.empty() ? ErrBadCode : ErrWrongPassword);
  }
  secOK(userID);
  HP_CHECK(st_.DeleteTOTP(ctx, userID));
  audit(ctx, userID, "second_factor.disabled", "");
  return ok();
}

// ---- signing in ----

Result<SecondFactorStart> Service::StartSecondFactor(const Context& ctx, std::int64_t userID, bool remember) {
  // Asked before the lock, so an account without a second factor gets the empty answer and is not
  // held up by old failures.
  HP_TRY(auto state, TOTPState(ctx, userID));
  if (!state.enabled) return SecondFactorStart{};
  if (secLocked(userID)) return fail(ErrTooManyAttempts);
  HP_TRY(auto tok, newToken());
  auto now = Now();
  std::lock_guard lk(secMu_);
  std::erase_if(tickets_, [&](const auto& kv) { return !(now < kv.second.expires); });
  // The table is keyed by the token's digest, while the token itself goes to the caller. The
  // remember choice waits in the ticket until the second step is done.
  tickets_[tok.digest] = ticket{userID, remember, now + TicketFor, 0};
  return SecondFactorStart{tok.text, true};
}

// Finishes a sign-in: looks the ticket up, checks the code, then takes the ticket out. The ticket
// is copied first because the calls in between lock secMu_ themselves and reach the database, so
// the mutex must not be held across them.
Result<SecondFactorDone> Service::CompleteSecondFactor(const Context& ctx, std::string_view token,
                                                       std::string_view code) {
  if (token.size() > MaxTokenBytes) return fail(ErrTicketExpired);
  const auto digest = tokenDigest(token);
  ticket t;
  {
    auto now = Now();
    std::lock_guard lk(secMu_);
    auto it = tickets_.find(digest);
    if (it == tickets_.end()) return fail(ErrTicketExpired);
    if (!(now < it->second.expires)) {
      tickets_.erase(it);
      return fail(ErrTicketExpired);
    }
    t = it->second;
  }
  // The ticket stays in the table here, so it can still be used if the lock ends before it
  // expires.
  if (secLocked(t.userID)) return fail(ErrTooManyAttempts);
  HP_TRY(bool right, checkSecondFactor(ctx, t.userID, code));
  if (!right) {
    {
      std::lock_guard lk(secMu_);
      // The find is repeated because the ticket may have gone while the code was checked. The
      // condition also does the counting; at TicketTries the ticket is dropped and the person must
      // start again with the password.
      if (auto it = tickets_.find(digest); it != tickets_.end() && ++it->second.tries >= TicketTries) tickets_.erase(it);
    }
    secFail(t.userID);
    return fail(ErrBadCode);
  }
  {
    std::lock_guard lk(secMu_);
    // A parallel request with the same ticket may have used it first.
    if (tickets_.erase(digest) == 0) return fail(ErrTicketExpired);
  }
  secOK(t.userID);
  HP_TRY(auto u, UserByID(ctx, t.userID));
  audit(ctx, t.userID, "login.ok", "second factor");
  return SecondFactorDone{std::move(u), t.remember};
}

// Reads the row afresh on each call, so the recovery list passed on to checkCode is the text its
// later swap is compared with.
Result<bool> Service::checkSecondFactor(const Context& ctx, std::int64_t userID, std::string_view code) {
  auto t = st_.TOTPByUser(ctx, userID);
  if (!t) return is(t.error(), store::ErrNoRow) ? fail(ErrTwoFactorOff) : fail(t.error());
  if (t->EnabledAt == 0) return fail(ErrTwoFactorOff);
  HP_TRY(auto secret, vault_.Open(SecretLabel, t->SecretEnc));
  return checkCode(ctx, userID, secret, t->Recovery, code);
}

// Tries the input as a time-based code first and as a recovery code second. Accepting uses it up:
// the step is remembered, or the recovery hash is removed from the stored list.
Result<bool> Service::checkCode(const Context& ctx, std::int64_t userID, std::span<const std::uint8_t> secret,
                                const std::string& recoveryJSON, std::string_view code) {
  if (auto step = matchTOTP(secret, code, unixSeconds(Now()))) {
    // Comparing and recording the step under one lock means that of two parallel requests with the
    // same code one is accepted.
    std::lock_guard lk(secMu_);
    auto it = lastStep_.find(userID);
    // A code of a step already used (or older) is refused, never tried as a recovery code.
    if (it != lastStep_.end() && *step <= it->second) return false;
    lastStep_[userID] = *step;
    return true;
  }
  auto typed = normaliseRecovery(code);
  // Skips hashing and reading the list for input that cannot be a recovery code.
  if (typed.size() != RecoveryChars) return false;
  HP_TRY(auto hashes, decodeRecovery(recoveryJSON));
  const auto want = recoveryHash(typed);
  auto it = std::find_if(hashes.begin(), hashes.end(), [&](const std::string& h) {
    // The sizes must match first, because the constant-time comparison reads want.size() bytes
    // from both.
    return h.size() == want.size() && CRYPTO_memcmp(h.data(), want.data(), want.size()) == 0;
  });
  if (it == hashes.end()) return false;
  hashes.erase(it);
  // Counts only when the stored list is still the one read: two requests with the same
  // code cannot both win.
  HP_TRY(bool swapped, st_.ReplaceRecovery(ctx, userID, recoveryJSON, encodeRecovery(hashes)));
  if (!swapped) return false;
  audit(ctx, userID, "recovery_code.used", "");
  return true;
}

}  // namespace hp::auth
