#pragma once
// The one data-access object over the SQLite file "hearthplay.db": opening and migrating
// the schema, the transaction helper, the settings table, and every statement that the
// account, household and catalog services run.
//
// One connection serves the whole program: statements run one after another, and a
// transaction holds the connection until it commits or rolls back. A caller whose context
// ends while it waits for the connection, or while a long statement runs, gets the
// context's error back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/db.h"

namespace hp::store {

// A new order of collections that does not name every collection exactly once.
inline const Error ErrBadOrder = Error::fixed("that isn't the list of collections");

// The number of migrations this build knows; a database never goes past it.
inline constexpr int kSchemaVersion = 3;

// ---- account and household rows (times are Unix seconds) ----

struct User {
  std::int64_t ID = 0;
  Bytes UsernameEnc;  // sealed under "users.username"
  Bytes UsernameIdx;  // blind index under "users.username"
  std::string PasswordHash;
  std::string Role;  // "admin", "member" or "restricted"
  std::string Color;
  std::int64_t CreatedAt = 0;
  int FailedLogins = 0;
  std::int64_t LockedUntil = 0;
  bool operator==(const User&) const = default;
};

struct Session {
  std::int64_t ID = 0;
  Bytes TokenHash;  // SHA-256 of the token text
  std::int64_t UserID = 0;
  std::string Device;
  bool Remember = false;
  std::int64_t CreatedAt = 0;
  std::int64_t LastSeen = 0;
  std::int64_t ExpiresAt = 0;
  bool operator==(const Session&) const = default;
};

struct Invite {
  std::int64_t ID = 0;
  Bytes TokenHash;
  std::string Role;
  std::int64_t CreatedBy = 0;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiresAt = 0;
  std::optional<std::int64_t> UsedAt;  // absent until redeemed
  bool operator==(const Invite&) const = default;
};

struct TOTP {
  std::int64_t UserID = 0;
  Bytes SecretEnc;  // sealed under "user_totp.secret"
  std::int64_t EnabledAt = 0;  // 0 while set up but not confirmed
  std::string Recovery;  // JSON array of the unused recovery-code hashes
  bool operator==(const TOTP&) const = default;
};

struct Passkey {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  Bytes CredentialID;
  std::string Data;  // JSON of the stored credential record
  std::string Name;
  std::int64_t CreatedAt = 0;
  std::int64_t LastUsed = 0;  // 0 = never
  bool operator==(const Passkey&) const = default;
};

struct Limits {
  // Absent until first set; an absent list is treated like an empty one by its readers.
  std::optional<std::vector<std::int64_t>> AllowedCollections;
  int DailyMinutes = 0;  // 0 = no limit
  std::string PinHash;  // empty = no PIN
  bool operator==(const Limits&) const = default;
};

struct TrustedDevice {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t CreatedBy = 0;  // 0 once the admin who trusted it is deleted
  std::int64_t CreatedAt = 0;
  bool operator==(const TrustedDevice&) const = default;
};

// ---- catalog rows ----

// A games row. JSON columns are kept as text; the library decodes them.
struct Game {
  std::int64_t ID = 0;
  std::string Store;  // "steam", "epic" or "gog"
  std::string StoreID;
  std::string Title;
  std::string InstallDir;
  std::int64_t SizeBytes = 0;
  std::string Launch = "{}";
  bool Installed = false;  // seen by the last successful scan of its store
  bool Hidden = false;
  std::int64_t AddedAt = 0;
  std::int64_t SeenAt = 0;
  std::int64_t LastPlayed = 0;  // 0 when unknown
  std::string Meta = "{}";
  std::int64_t MetaAt = 0;  // 0 = metadata pass still to do
  std::string Art = "{}";  // art kind -> stored file name
  std::string ArtSources = "{}";  // art kind -> the scanner's candidate sources
  std::int64_t ArtAt = 0;  // 0 = art pass still to do
  bool operator==(const Game&) const = default;
};

struct Collection {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Sort = 0;  // smaller first
  std::vector<std::int64_t> GameIDs;  // ascending; empty, never absent
  bool operator==(const Collection&) const = default;
};

struct CollectionName {
  std::int64_t ID = 0;
  std::string Name;
  bool operator==(const CollectionName&) const = default;
};

struct Override {
  std::int64_t GameID = 0;
  std::string Title;  // empty = no title override
  // art kind -> uploaded file name, plus "v", the version stamp
  std::map<std::string, std::string> Art;
  bool operator==(const Override&) const = default;
};

struct GameCounts {
  std::map<std::string, std::int64_t> ByStore;  // installed games per store
  std::int64_t Hidden = 0;
  std::int64_t ArtPending = 0;
  std::int64_t MetaPending = 0;
  bool operator==(const GameCounts&) const = default;
};

// The stored allowed-collections column: NULL (nullopt) gives an absent list; any text a
// present one (a JSON null or undecodable text gives an empty list).
std::optional<std::vector<std::int64_t>> decodeCollections(std::optional<std::string_view> text);

namespace detail {
struct Db;
}

class Store : public execer {
 public:
  // Opens or creates "hearthplay.db" in `dataDir` (which must exist) and brings the schema
  // up to date.
  static Result<Store> Open(const Context& ctx, const std::filesystem::path& dataDir);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store() override;

  // Closes the connection after the running statement or transaction ends.
  Result<void> Close();

  // Runs `fn` in one transaction: committed when it returns no error (the commit's error is
  // returned), rolled back otherwise (its error is returned unchanged). `fn` must run its
  // statements on the Tx it is given, never on the store.
  Result<void> tx(const Context& ctx, const std::function<Result<void>(Tx&)>& fn);

  // One statement on the store, taking the connection for just that statement. For the
  // store's own routines (and tests); services use the named operations below.
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {}) override;

  // Settings (key/value text).
  Result<std::optional<std::string>> Setting(const Context& ctx, std::string_view key);
  Result<void> SetSetting(const Context& ctx, std::string_view key, std::string_view value);

  // ---- users ----
  Result<std::int64_t> CountUsers(const Context& ctx);
  Result<std::int64_t> CountAdmins(const Context& ctx);
  // Inserts `u` only while there is no user at all; sets u.ID. False when users existed.
  Result<bool> CreateFirstUser(const Context& ctx, User& u);
  Result<User> UserByIndex(const Context& ctx, const Bytes& usernameIdx);
  Result<User> UserByID(const Context& ctx, std::int64_t id);
  Result<std::vector<User>> ListUsers(const Context& ctx);
  Result<void> DeleteUser(const Context& ctx, std::int64_t id);
  Result<void> SetPasswordHash(const Context& ctx, std::int64_t id, std::string_view hash);

  // ---- sessions ----
  Result<void> CreateSession(const Context& ctx, Session& s);  // sets s.ID
  Result<Session> SessionByTokenHash(const Context& ctx, const Bytes& digest);
  Result<std::vector<Session>> ListSessions(const Context& ctx, std::int64_t userID);  // newest use first
  Result<void> DeleteSession(const Context& ctx, std::int64_t userID, std::int64_t sessionID);
  Result<std::int64_t> DeleteOtherSessions(const Context& ctx, std::int64_t userID, std::int64_t keptID);
  Result<void> TouchSession(const Context& ctx, std::int64_t sessionID, std::int64_t lastSeen,
                            std::int64_t expiresAt);
  Result<std::int64_t> DeleteExpiredSessions(const Context& ctx, std::int64_t now);

  // ---- invites ----
  Result<void> CreateInvite(const Context& ctx, Invite& inv);  // sets inv.ID
  Result<Invite> InviteByTokenHash(const Context& ctx, const Bytes& digest);
  // Marks the invite used and inserts `u` (sets u.ID), or neither: ErrNoRow for an invite
  // that is used, expired or gone, ErrDuplicate for a taken username.
  Result<void> RedeemInvite(const Context& ctx, std::int64_t inviteID, std::int64_t now, User& u);

  // ---- preferences and audit ----
  Result<std::string> Prefs(const Context& ctx, std::int64_t userID);  // "" when never saved
  Result<void> SavePrefs(const Context& ctx, std::int64_t userID, std::string_view json);
  // userID 0 = no acting user.
  Result<void> Audit(const Context& ctx, std::int64_t at, std::int64_t userID, std::string_view event,
                     std::string_view detail);

  // ---- second factor ----
  Result<TOTP> TOTPByUser(const Context& ctx, std::int64_t userID);
  // Stores a new unconfirmed secret (recovery reset to "[]"); ErrDuplicate once TOTP is on.
  Result<void> SaveTOTPPending(const Context& ctx, std::int64_t userID, const Bytes& secretEnc);
  Result<void> EnableTOTP(const Context& ctx, std::int64_t userID, std::int64_t enabledAt,
                          std::string_view recoveryJSON);
  // Swaps the recovery list only while it still equals `oldJSON`; true when it did.
  Result<bool> ReplaceRecovery(const Context& ctx, std::int64_t userID, std::string_view oldJSON,
                               std::string_view newJSON);
  Result<void> DeleteTOTP(const Context& ctx, std::int64_t userID);

  // ---- passkeys ----
  Result<void> AddPasskey(const Context& ctx, Passkey& p);  // sets p.ID; ErrDuplicate for a known credential
  Result<std::vector<Passkey>> PasskeysByUser(const Context& ctx, std::int64_t userID);
  Result<Passkey> PasskeyByCredential(const Context& ctx, const Bytes& credentialID);
  Result<void> RenamePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID,
                             std::string_view name);
  Result<void> DeletePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID);
  Result<void> MarkPasskeyUsed(const Context& ctx, std::int64_t passkeyID, std::int64_t usedAt,
                               std::string_view dataJSON);

  // ---- household limits (the setters make the limits row of an existing user first) ----
  Result<Limits> GetLimits(const Context& ctx, std::int64_t userID);  // empty Limits when never set
  Result<std::map<std::int64_t, Limits>> AllLimits(const Context& ctx);
  Result<void> SetAllowedCollections(const Context& ctx, std::int64_t userID,
                                     const std::optional<std::vector<std::int64_t>>& ids);
  Result<void> SetDailyMinutes(const Context& ctx, std::int64_t userID, int minutes);
  Result<void> SetPinHash(const Context& ctx, std::int64_t userID, std::string_view hash);  // "" removes
  Result<std::set<std::int64_t>> UsersWithPin(const Context& ctx);

  // ---- play time (days are local "YYYY-MM-DD") ----
  Result<void> AddPlayTime(const Context& ctx, std::int64_t userID, std::string_view day, std::int64_t seconds);
  Result<std::int64_t> PlayTime(const Context& ctx, std::int64_t userID, std::string_view day);
  Result<std::map<std::int64_t, std::int64_t>> PlayTimeForDay(const Context& ctx, std::string_view day);

  // A number that moves with every row written to the users or sessions tables, while the
  // write is under way (before it returns, even inside a transaction that is later rolled
  // back). Anything built from those rows may be kept under the number read before reading
  // them; it is current while the number stays, so a revoked session or a deleted account is
  // never served from what was kept. It starts afresh with every process.
  std::uint64_t AccountsVersion() const;

  // ---- trusted devices ----
  // createdBy 0 = nobody. Returns the new id.
  Result<std::int64_t> AddTrustedDevice(const Context& ctx, const Bytes& digest, std::string_view name,
                                        std::int64_t createdBy, std::int64_t createdAt);
  Result<bool> IsTrustedDevice(const Context& ctx, const Bytes& digest);
  Result<std::vector<TrustedDevice>> ListTrustedDevices(const Context& ctx);
  Result<void> DeleteTrustedDevice(const Context& ctx, std::int64_t id);

  // ---- games ----
  // A number that moves after every change to the games, collections or overrides (made
  // through the operations below) has ended, whether it succeeded or not. Anything built
  // from the catalog may be kept under the number read before reading what it was built
  // from; it is current while the number stays. It starts afresh with every process, so it
  // must not leave the process as a version of anything.
  std::uint64_t CatalogVersion() const;

  // One transaction: upserts every row (a rescan keeps added_at, hidden, art and meta_at,
  // keeps fetched metadata, never lowers last_played, and restarts the art pass when the
  // art sources changed or the game comes back), then marks as not installed every game of
  // a settled store not seen at `now`. Returns the number of rows that were new.
  Result<std::int64_t> SyncGames(const Context& ctx, std::span<const Game> rows,
                                 std::span<const std::string> settledStores, std::int64_t now);
  // Installed games ordered by title regardless of case; hidden ones only with
  // includeHidden; with an allowed list (even an empty one) only games in one of those
  // collections.
  Result<std::vector<Game>> ListGames(const Context& ctx, bool includeHidden,
                                      const std::optional<std::vector<std::int64_t>>& allowed);
  Result<std::vector<Game>> GamesNeedingArt(const Context& ctx, int limit);
  Result<std::vector<Game>> GamesNeedingMeta(const Context& ctx, int limit);
  Result<Game> GameByID(const Context& ctx, std::int64_t id);
  Result<bool> GameInCollections(const Context& ctx, std::int64_t gameID,
                                 std::span<const std::int64_t> collectionIDs);
  Result<void> SetGameHidden(const Context& ctx, std::int64_t id, bool hidden);
  Result<void> SetGameArt(const Context& ctx, std::int64_t id, std::string_view artJSON, std::int64_t artAt);
  Result<void> SetGameMeta(const Context& ctx, std::int64_t id, std::string_view metaJSON, std::int64_t metaAt,
                           bool resetArt);
  Result<GameCounts> CountGames(const Context& ctx);

  // ---- collections ----
  Result<std::vector<Collection>> Collections(const Context& ctx);  // by sort, then id
  Result<std::vector<CollectionName>> CollectionNames(const Context& ctx);
  // Created at the end of the order; returned with an empty game list.
  Result<Collection> CreateCollection(const Context& ctx, std::string_view name);
  Result<void> RenameCollection(const Context& ctx, std::int64_t id, std::string_view name);
  Result<void> DeleteCollection(const Context& ctx, std::int64_t id);
  Result<void> AddToCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID);
  Result<void> RemoveFromCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID);
  // `ids` must name every collection exactly once (else ErrBadOrder and nothing changes).
  Result<void> ReorderCollections(const Context& ctx, std::span<const std::int64_t> ids);

  // ---- per-game overrides ----
  Result<std::map<std::int64_t, Override>> Overrides(const Context& ctx);
  // A game without an override gives an empty one.
  Result<Override> OverrideFor(const Context& ctx, std::int64_t gameID);
  // In one transaction: the game must exist (else ErrNoRow); `change` edits its override,
  // which is then stored, or deleted when it holds no title and no art besides "v".
  Result<void> UpdateOverride(const Context& ctx, std::int64_t gameID,
                              const std::function<void(Override&)>& change);

 private:
  explicit Store(std::unique_ptr<detail::Db> db);
  Result<void> migrate(const Context& ctx);
  // Runs `f` with the connection held for the whole call.
  template <typename F>
  auto with(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>()));

  std::unique_ptr<detail::Db> db_;
};

}  // namespace hp::store
