#pragma once
// The account service: the single authority on who may use the server. It creates the first
// admin and invited accounts, checks passwords and PINs behind a per-address and per-account
// lockout, issues and checks session tokens with sliding expiry, keeps the household controls
// (limits, PINs, trusted devices) and everyone's appearance preferences, and writes the audit
// log. It never sees HTTP: callers hand it the client's address and a device label.
//
// Safe to use from any number of request threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/lockout.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"

namespace hp::store {
class Store;
struct User;
struct Session;
struct Limits;
struct CollectionName;
}  // namespace hp::store

namespace hp::vault {
class Vault;
}

namespace hp::auth {

// The texts are what the person sees.
inline const Error ErrSetupDone = Error::fixed("setup has already been completed");
inline const Error ErrWrongPassword = Error::fixed("wrong username or password");
inline const Error ErrTooManyAttempts = Error::fixed("too many wrong attempts; try again in a few minutes");
inline const Error ErrBusy = Error::fixed("the PC is busy checking other sign-ins; try again in a moment");
inline const Error ErrUsernameTaken = Error::fixed("that username is already taken");
inline const Error ErrBadUsername =
    Error::fixed("usernames are 2\u201332 letters, numbers, dots, dashes or underscores");
inline const Error ErrPasswordTooShort = Error::fixed("passwords need at least 8 characters");
inline const Error ErrPasswordTooLong = Error::fixed("passwords can be at most 256 characters");
inline const Error ErrBadInvite = Error::fixed("this invite link is invalid, used, or expired");
inline const Error ErrNotSignedIn = Error::fixed("not signed in");
inline const Error ErrLastAdmin = Error::fixed("the last admin can't be removed");
inline const Error ErrUnknownItem = Error::fixed("not found");

inline const Error ErrBadPIN = Error::fixed("a PIN is 4 to 6 digits");
inline const Error ErrWrongPIN = Error::fixed("wrong PIN");
inline const Error ErrNotRestricted = Error::fixed("limits only apply to restricted profiles");
inline const Error ErrBadLimit = Error::fixed("that limit isn't valid");
inline const Error ErrBadPrefs = Error::fixed("unsupported appearance setting");

inline const Error ErrBadCode = Error::fixed("that code didn't work; check the code and try again");
inline const Error ErrTicketExpired =
    Error::fixed("that sign-in took too long; go back and enter your password again");
inline const Error ErrTwoFactorOff = Error::fixed("two-factor codes aren't turned on");
inline const Error ErrTwoFactorOn = Error::fixed("two-factor codes are already turned on");
inline const Error ErrTwoFactorRestart = Error::fixed("start setting up two-factor codes again");

inline const Error ErrCeremonyExpired = Error::fixed("that passkey step took too long; please try again");
inline const Error ErrPasskeyFailed = Error::fixed("that passkey didn't work; try again or sign in another way");
inline const Error ErrBadPasskeyName = Error::fixed("give the passkey a name of 1 to 40 characters");
inline const Error ErrPasskeyLimit =
    Error::fixed("that's the most passkeys one account can have; remove one first");
inline const Error ErrPasskeyExists = Error::fixed("that passkey is already saved");

inline constexpr std::string_view RoleAdmin = "admin";
inline constexpr std::string_view RoleMember = "member";
inline constexpr std::string_view RoleRestricted = "restricted";
bool validRole(std::string_view role);

inline constexpr std::string_view Palette[6] = {"#7C9CFF", "#2DD4BF", "#F59E0B", "#F472B6", "#A3E635", "#FF7A59"};

inline constexpr std::chrono::hours RememberFor{24 * 30};
inline constexpr std::chrono::hours SessionFor{12};
inline constexpr std::chrono::hours InviteFor{24};
// A session's last use is written when at least this much older than the request.
inline constexpr std::int64_t TouchAfterSeconds = 60;
inline constexpr std::size_t MaxDeviceLabel = 80;  // characters
inline constexpr std::size_t MaxTokenBytes = 64;
inline constexpr std::size_t MaxPasswordBytes = 256;
inline constexpr int MaxDailyMinutes = 1440;
inline constexpr std::size_t HashSlots = 4;
// Requests that may wait for a hashing slot; more are turned away with ErrBusy rather than
// each holding one of the server's worker threads while it waits.
inline constexpr std::size_t HashWaiters = 8;

struct User {
  std::int64_t ID = 0;
  std::string Username;  // as typed at creation, trimmed
  std::string Role;
  std::string Color;  // "#" and six upper-case hex digits
  bool operator==(const User&) const = default;
};

struct Session {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Device;  // at most 80 characters
  TimePoint CreatedAt{};
  TimePoint LastSeen{};  // kept to the minute
  TimePoint ExpiresAt{};
  bool operator==(const Session&) const = default;
};

// What a session token stands for.
struct SignedIn {
  User user;
  Session session;
};

struct TrustedDevice {
  std::int64_t ID = 0;
  std::string Name;
  TimePoint CreatedAt{};
  bool operator==(const TrustedDevice&) const = default;
};

// A person's appearance preferences; the member initialisers are the defaults.
struct Prefs {
  std::string Theme = "dark";
  std::string Accent = "#7C9CFF";
  std::string Tile = "square";
  std::string Density = "comfortable";
  std::string Radius = "round";
  std::string GradientA;
  std::string GradientB;
  std::string GradientMid;
  int GradientAngle = 0;
  bool HideTitles = false;
  std::optional<std::vector<std::string>> Shelves;  // absent: the app's own choice
  std::string CustomCSS;

  // ErrBadPrefs when any value is outside what the app supports (not saying which).
  Result<void> Validate() const;
  bool operator==(const Prefs&) const = default;

  // Every member empty or zero: the starting point of a strictly read request body.
  static Prefs zero();
};

bool validShelf(std::string_view shelf);
nlohmann::json encodePrefs(const Prefs& p);
// Reads the keys present in `v` over `into`. With `strict`, a key it does not know is an
// error; without, unknown keys are passed over (stored text from a newer version).
Result<void> decodePrefs(const nlohmann::json& v, Prefs& into, bool strict);

// Token text, and the SHA-256 digest of that text (what the database keeps).
struct Token {
  std::string text;
  Bytes digest;
};
Result<Token> newToken();
Bytes tokenDigest(std::string_view token);

Result<void> ValidateUsername(std::string_view name);

// ---- time-based one-time codes (RFC 6238: HMAC-SHA1, 30-second steps, 6 digits) ----
inline constexpr std::size_t TOTPSecretBytes = 20;
inline constexpr std::int64_t TOTPStepSeconds = 30;
inline constexpr int TOTPDigits = 6;
inline constexpr int RecoveryCodeCount = 10;
inline constexpr std::chrono::minutes TicketFor{5};
inline constexpr int TicketTries = 5;

// HOTP (RFC 4226) of `counter`, `digits` long with leading zeros.
std::string totpAt(std::span<const std::uint8_t> secret, std::uint64_t counter, int digits);
// The latest of the steps now-1, now, now+1 whose code is `typed` (spaces allowed between
// the digits); nullopt when none is.
std::optional<std::int64_t> matchTOTP(std::span<const std::uint8_t> secret, std::string_view typed,
                                      std::int64_t nowUnix);
// The otpauth URI authenticator apps scan.
std::string TOTPURI(std::string_view issuer, std::string_view account, std::span<const std::uint8_t> secret);
// Lower case without dashes or spaces: the form a recovery code is hashed in.
std::string normaliseRecovery(std::string_view typed);

struct TOTPInfo {
  bool enabled = false;
  int recoveryLeft = 0;
};
struct TOTPSetup {
  std::string secret;  // base32, no padding
  std::string uri;
};
struct SecondFactorStart {
  std::string ticket;  // empty when no second factor is needed
  bool needed = false;
};
struct SecondFactorDone {
  User user;
  bool remember = false;
};

// ---- passkeys ----
inline constexpr std::size_t MaxPasskeys = 20;
inline constexpr std::size_t MaxPasskeyName = 40;  // characters
inline constexpr std::size_t MaxCeremonies = 1000;
inline constexpr std::chrono::minutes CeremonyFor{5};

struct PasskeyInfo {
  std::int64_t ID = 0;
  std::string Name;
  TimePoint CreatedAt{};
  TimePoint LastUsed{};  // zero when never used
  bool operator==(const PasskeyInfo&) const = default;
};

// The relying party a ceremony runs for: the host name, the page's origin and the name
// the authenticator shows.
struct RelyingParty {
  std::string id;
  std::string origin;
  std::string name;
};

// A begun ceremony: its token and the options for navigator.credentials, in the standard
// JSON form ({"publicKey": {...}}, binary values base64url).
struct CeremonyStart {
  std::string token;
  nlohmann::json options;
};
// 4 to 6 characters, each an ASCII digit.
bool validPIN(std::string_view pin);

class Service {
 public:
  // Both must outlive the service. Computes the dummy hash, so it takes one hashing time.
  static Result<std::unique_ptr<Service>> New(store::Store& st, const vault::Vault& vault, NowFunc now = systemClock());
  Service(store::Store& st, const vault::Vault& vault, NowFunc now);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- accounts ----
  Result<User> CreateFirstAdmin(const Context& ctx, std::string_view username, std::string_view password);
  Result<std::pair<std::string, TimePoint>> CreateInvite(const Context& ctx, std::int64_t adminID,
                                                        std::string_view role);
  Result<std::string> InviteRole(const Context& ctx, std::string_view token);
  Result<User> AcceptInvite(const Context& ctx, std::string_view token, std::string_view username,
                            std::string_view password);
  Result<std::vector<User>> Profiles(const Context& ctx);
  Result<User> UserByID(const Context& ctx, std::int64_t id);
  Result<std::int64_t> CountUsers(const Context& ctx);
  Result<void> DeleteUser(const Context& ctx, std::int64_t actingAdmin, std::int64_t target);
  Result<void> ChangePassword(const Context& ctx, std::int64_t userID, std::int64_t currentSession,
                              std::string_view current, std::string_view next);

  // ---- sign-in and sessions ----
  Result<User> Login(const Context& ctx, std::string_view username, std::string_view password,
                     std::string_view addr);

  // ---- second factor ----
  Result<TOTPInfo> TOTPState(const Context& ctx, std::int64_t userID);
  Result<TOTPSetup> BeginTOTP(const Context& ctx, const User& u, std::string_view issuer);
  Result<std::string> PendingTOTPURI(const Context& ctx, const User& u, std::string_view issuer);
  // The ten recovery codes in their shown form; they are never available again.
  Result<std::vector<std::string>> EnableTOTP(const Context& ctx, std::int64_t userID, std::string_view code);
  // By the account's password or, when the password is empty, a current code.
  Result<void> DisableTOTP(const Context& ctx, std::int64_t userID, std::string_view password,
                           std::string_view code);
  // Called after a correct password: a ticket when the person must still give a code.
  Result<SecondFactorStart> StartSecondFactor(const Context& ctx, std::int64_t userID, bool remember);
  Result<SecondFactorDone> CompleteSecondFactor(const Context& ctx, std::string_view ticket, std::string_view code);

  // ---- passkeys ----
  Result<CeremonyStart> BeginPasskeyRegistration(const Context& ctx, const User& u, std::string_view name,
                                                 const RelyingParty& rp);
  // `credential` is the browser's public-key credential as JSON text.
  Result<PasskeyInfo> FinishPasskeyRegistration(const Context& ctx, const User& u, std::string_view token,
                                                std::string_view credential, const RelyingParty& rp);
  Result<CeremonyStart> BeginPasskeyLogin(const RelyingParty& rp);
  Result<User> FinishPasskeyLogin(const Context& ctx, const RelyingParty& rp, std::string_view token,
                                  std::string_view credential);
  Result<std::vector<PasskeyInfo>> ListPasskeys(const Context& ctx, std::int64_t userID);
  Result<void> RenamePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID, std::string_view name);
  Result<void> DeletePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID);
  // The WebAuthn user id of an account (a keyed digest of its id, 32 bytes).
  Bytes userHandle(std::int64_t userID) const;
  std::size_t ceremonyCount();
  Result<std::string> CreateSession(const Context& ctx, std::int64_t userID, std::string_view device, bool remember);
  Result<SignedIn> SessionUser(const Context& ctx, std::string_view token);
  // The id of the session that ended; 0 when the token matched none.
  Result<std::int64_t> Logout(const Context& ctx, std::string_view token);
  Result<std::vector<Session>> ListSessions(const Context& ctx, std::int64_t userID);
  Result<void> RevokeSession(const Context& ctx, std::int64_t userID, std::int64_t sessionID);
  Result<std::int64_t> RevokeOtherSessions(const Context& ctx, std::int64_t userID, std::int64_t keep);
  Result<std::int64_t> PruneSessions(const Context& ctx);

  // ---- household controls ----
  Result<void> SetAllowedCollections(const Context& ctx, std::int64_t actor, std::int64_t userID,
                                     const std::vector<std::int64_t>& ids);
  Result<void> SetDailyMinutes(const Context& ctx, std::int64_t actor, std::int64_t userID, int minutes);
  Result<void> SetPIN(const Context& ctx, std::int64_t actor, std::int64_t userID, std::string_view pin);
  Result<User> LoginPIN(const Context& ctx, std::string_view username, std::string_view pin, std::string_view addr);
  Result<std::string> TrustDevice(const Context& ctx, std::int64_t actor, std::string_view name);
  bool IsTrustedDevice(const Context& ctx, std::string_view token);
  Result<std::vector<TrustedDevice>> TrustedDevices(const Context& ctx);
  Result<void> RemoveTrustedDevice(const Context& ctx, std::int64_t actor, std::int64_t deviceID);

  // Reads the household endpoints make without further rules.
  Result<store::Limits> Limits(const Context& ctx, std::int64_t userID);
  Result<std::map<std::int64_t, store::Limits>> AllLimits(const Context& ctx);
  Result<std::set<std::int64_t>> UsersWithPin(const Context& ctx);
  Result<std::int64_t> PlayTime(const Context& ctx, std::int64_t userID, std::string_view day);
  Result<std::map<std::int64_t, std::int64_t>> PlayTimeForDay(const Context& ctx, std::string_view day);
  Result<void> AddPlayTime(const Context& ctx, std::int64_t userID, std::string_view day, std::int64_t seconds);
  Result<std::vector<store::CollectionName>> CollectionNames(const Context& ctx);

  // ---- preferences ----
  // Defaults when nothing (or nothing usable) is stored; a read error comes with the defaults.
  std::pair<auth::Prefs, Result<void>> Prefs(const Context& ctx, std::int64_t userID);
  Result<void> SetPrefs(const Context& ctx, std::int64_t userID, const auth::Prefs& p);

  // Appends to the audit log; never fails its caller. Actor 0 is nobody.
  void audit(const Context& ctx, std::int64_t actor, std::string_view event, std::string_view detail);

  // Every reading of the current time comes from here; tests move it.
  NowFunc Now;

  // For tests and benchmarks: the lockout table, and the hashing slots (a test that holds
  // all four sees which calls would hash).
  Lockouts& lockouts() { return locks_; }
  Result<void> acquireHashSlot(const Context& ctx) { return acquire(ctx); }
  void releaseHashSlot() { release(); }
  std::size_t hashWaiters() {
    std::lock_guard lk(slotMu_);
    return waiting_;
  }

 private:
  struct userRecord;
  Result<std::string> hash(const Context& ctx, std::string_view password);
  Result<bool> verify(const Context& ctx, std::string_view password, std::string_view hashText);
  Result<void> acquire(const Context& ctx);
  void release();
  Result<store::User> newUserRecord(const Context& ctx, std::string_view username, std::string_view password,
                                    std::string_view role, std::int64_t colourIndex);
  Result<User> toUser(const store::User& u) const;
  Session toSession(const store::Session& s) const;
  Result<store::User> restrictedUser(const Context& ctx, std::int64_t userID);
  Bytes usernameIndex(std::string_view username) const;

  // Second factor.
  struct ticket {
    std::int64_t userID = 0;
    bool remember = false;
    TimePoint expires{};
    int tries = 0;
  };
  struct secFails {
    int n = 0;
    TimePoint until{};
  };
  bool secLocked(std::int64_t userID);
  void secFail(std::int64_t userID);
  void secOK(std::int64_t userID);
  Result<bool> checkSecondFactor(const Context& ctx, std::int64_t userID, std::string_view code);
  Result<bool> checkCode(const Context& ctx, std::int64_t userID, std::span<const std::uint8_t> secret,
                         const std::string& recoveryJSON, std::string_view code);
  std::string recoveryHash(std::string_view normalised) const;

  // Passkeys.
  struct ceremony {
    std::string kind;  // "register" or "login"
    std::int64_t userID = 0;
    std::string name;  // the cleaned passkey name (registration)
    Bytes challenge;
    std::string rpID, origin;
    TimePoint expires{};
  };
  Result<std::string> putCeremony(ceremony c);
  Result<ceremony> takeCeremony(std::string_view token, std::string_view kind);

  store::Store& st_;
  const vault::Vault& vault_;
  // Bounds concurrent Argon2id runs (each takes the vault's memory cost).
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  std::size_t slotsFree_ = HashSlots;
  std::size_t waiting_ = 0;
  std::string dummyHash_;
  std::mutex userMu_;
  Lockouts locks_;

  // Tickets, wrong codes and the last accepted step per person; in memory only.
  std::mutex secMu_;
  std::map<Bytes, ticket> tickets_;
  std::map<std::int64_t, secFails> secFails_;
  std::map<std::int64_t, std::int64_t> lastStep_;
  // Begun passkey ceremonies by token.
  std::mutex ceremonyMu_;
  std::map<std::string, ceremony, std::less<>> ceremonies_;

  // What SessionUser last found for a token digest, kept under the store's accounts version
  // read before the rows were: every request of a signed-in device would otherwise read two
  // rows and open the sealed name on the one database connection all requests share.
  struct knownSession {
    std::uint64_t accountsVersion = 0;
    SignedIn who;
    std::int64_t lastSeen = 0, expiresAt = 0;  // Unix seconds, as stored
  };
  static constexpr std::size_t MaxKnownSessions = 4096;
  std::optional<SignedIn> knownSessionFor(const Bytes& digest, std::uint64_t accountsVersion, std::int64_t now);
  void keepSession(Bytes digest, knownSession s);
  std::mutex knownMu_;
  std::map<Bytes, knownSession> known_;
};

}  // namespace hp::auth
